import { Route, Routes } from "react-router";
import { Toaster } from "sonner";
import { Icon } from "./components/Icons";
import { startWindowDrag } from "./components/platform";
import { AppShell } from "./shell/AppShell";
import { DashboardPage } from "./pages/DashboardPage";
import { HistoryPage } from "./pages/HistoryPage";
import { DictionaryPage } from "./pages/DictionaryPage";
import { GeneralSettingsPage } from "./settings/GeneralSettingsPage";
import { HotkeyPage } from "./pages/HotkeyPage";
import { LocalAiPage } from "./pages/LocalAiPage";
import { CloudPage } from "./pages/CloudPage";
import { PermissionPage } from "./pages/PermissionPage";
import { LogsPage } from "./pages/LogsPage";
import { ChangelogPage } from "./pages/ChangelogPage";
import { AboutPage } from "./pages/AboutPage";

function ToastIcon({ kind }: { kind: "success" | "error" | "warning" | "info" }) {
  const glyph = kind === "success" ? "check" : kind === "error" ? "close" : kind === "warning" ? "alert" : "info";
  return (
    <span className={`toast-icon toast-icon--${kind}`}>
      <Icon name={glyph} size={12} strokeWidth={2.6} />
    </span>
  );
}

export function App() {
  return (
    <>
      <Toaster
        position="top-center"
        offset={16}
        expand={false}
        closeButton={false}
        richColors={false}
        icons={{
          success: <ToastIcon kind="success" />,
          error: <ToastIcon kind="error" />,
          warning: <ToastIcon kind="warning" />,
          info: <ToastIcon kind="info" />,
        }}
        toastOptions={{
          unstyled: true,
          classNames: { toast: "toast-base", title: "toast-title", description: "toast-description" },
        }}
      />
      <div className="drag-strip" data-drag-region onPointerDown={(e) => e.button === 0 && startWindowDrag()} />
      <Routes>
        <Route path="/" element={<AppShell />}>
          <Route index element={<DashboardPage />} />
          <Route path="history" element={<HistoryPage />} />
          <Route path="dictionary" element={<DictionaryPage />} />
          <Route path="settings" element={<GeneralSettingsPage />} />
          <Route path="hotkey" element={<HotkeyPage />} />
          <Route path="private-ai" element={<LocalAiPage />} />
          <Route path="cloud" element={<CloudPage />} />
          <Route path="permission" element={<PermissionPage />} />
          <Route path="logs" element={<LogsPage />} />
          <Route path="changelog" element={<ChangelogPage />} />
          <Route path="about" element={<AboutPage />} />
          <Route path="*" element={<DashboardPage />} />
        </Route>
      </Routes>
    </>
  );
}
