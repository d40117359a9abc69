import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { i18nReady } from "../shared/i18n";
import { applyStoredTheme } from "../shared/theme";
import { PillApp } from "./PillApp";
import "../styles/pill.css";

applyStoredTheme();

// The chosen language's texts first: no English flash before them.
void i18nReady.then(() =>
  createRoot(document.getElementById("pill-root")!).render(
    <StrictMode>
      <PillApp />
    </StrictMode>,
  ),
);
