import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { i18nReady } from "../shared/i18n";
import { applyStoredTheme } from "../shared/theme";
import { App } from "./App";
import { ConfirmBridge, ConfirmProvider } from "./components/Confirm";
import { AccessibilityPrompt } from "./components/AccessibilityPrompt";
import { ThemeSync } from "./components/ThemeSync";
import { SettingsProvider } from "./settings/SettingsProvider";
import "../styles/global.css";

// The page is loaded as ".../index.html"; the routes live at "/".
if (/\/index\.html$/.test(window.location.pathname)) {
  window.history.replaceState(window.history.state, "", window.location.pathname.replace(/index\.html$/, "") + window.location.search + window.location.hash);
}

applyStoredTheme();

// The chosen language's texts first: no English flash before them.
void i18nReady.then(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <BrowserRouter>
        <SettingsProvider>
          <ThemeSync />
          <ConfirmProvider>
            <ConfirmBridge />
            <AccessibilityPrompt />
            <App />
          </ConfirmProvider>
        </SettingsProvider>
      </BrowserRouter>
    </StrictMode>,
  ),
);
