import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/i18n";
import { applyStoredTheme } from "../shared/theme";
import { PillApp } from "./PillApp";
import "../styles/pill.css";

applyStoredTheme();

createRoot(document.getElementById("pill-root")!).render(
  <StrictMode>
    <PillApp />
  </StrictMode>,
);
