import { callPlugin } from "../../shared/ipc";

// Services of the desktop shell's plug-ins (not backend commands).

/** Opens a URL or path with the system's default handler, or with the named program. */
export function openExternal(path: string, program?: string): Promise<void> {
  return callPlugin<void>("plugin:shell|open", program ? { path, with: program } : { path });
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
