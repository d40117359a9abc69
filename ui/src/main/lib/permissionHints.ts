import type { PermissionKind } from "../../shared/types";

/** What to do on Linux, where no settings pane grants these: shown by the Permissions page and the onboarding. */
export const LINUX_PERMISSION_HINTS: Partial<Record<PermissionKind, string>> = {
  microphone: "permissions.linux.microphone",
  accessibility: "permissions.linux.accessibility",
  screen_recording: "permissions.linux.screenRecording",
};
