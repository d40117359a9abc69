import { callPlugin, errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { showError } from "./toast";

// Services of the desktop shell's plug-ins (not backend commands).

/** Opens a URL or path with the system's default handler, or with the named program. */
export function openExternal(path: string, program?: string): Promise<void> {
  return callPlugin<void>("plugin:shell|open", program ? { path, with: program } : { path });
}

/** A link or folder that would not open: logged, and the reason shown to the user. */
export function reportOpenFailure(event: string, error: unknown): void {
  const reason = errorText(error);
  UiLogger.error(event, { error: reason });
  showError(reason);
}

export function getAppVersion(): Promise<string> {
  return callPlugin<string>("plugin:app|version");
}

export function getAppIdentifier(): Promise<string> {
  return callPlugin<string>("plugin:app|identifier");
}

/** Lets the window be moved by dragging a page element. */
export function startWindowDrag(): void {
  callPlugin("plugin:window|start_dragging").catch(() => {
    // dragging is a nicety; a shell without it simply ignores the gesture
  });
}
