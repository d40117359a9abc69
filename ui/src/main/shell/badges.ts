import { useCallback, useEffect, useState } from "react";
import { modelCommands, systemCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { webConfig } from "../../shared/config";
import { useEventSubscriptions } from "../components/useEventSubscriptions";
import { getAppVersion } from "../components/platform";
import { isNewerVersion, isValidVersion } from "../lib/version";

/** True when the microphone or accessibility permission is missing; rechecked on focus and visibility. */
export function usePermissionBadge(): boolean {
  const [missing, setMissing] = useState(false);
  const check = useCallback(() => {
    Promise.all([systemCommands.checkPermission("microphone"), systemCommands.checkPermission("accessibility")]).then(
      ([mic, ax]) => setMissing(mic !== "granted" || ax !== "granted"),
      () => {
        // a failed check leaves the badge as it was
      },
    );
  }, []);
  useEffect(() => {
    check();
    window.addEventListener("focus", check);
    document.addEventListener("visibilitychange", check);
    return () => {
      window.removeEventListener("focus", check);
      document.removeEventListener("visibilitychange", check);
    };
  }, [check]);
  return missing;
}

/**
 * Whether some speech model is downloaded. Starts by assuming one is, and asks
 * again on every download or deletion (and whenever `recheckKey` changes).
 */
export function useModelPresence(recheckKey?: unknown, checkOnStart = false): boolean {
  const [present, setPresent] = useState(true);
  const check = useCallback(() => {
    modelCommands.getModels().then(
      (models) => setPresent(models.some((m) => m.downloaded)),
      (error) => UiLogger.error("failed_to_check_models", { error: errorText(error) }),
    );
  }, []);
  useEventSubscriptions(() => [events.onModelDownloadComplete(check), events.onModelDeleted(check)], [check]);
  useEffect(() => {
    if (checkOnStart) check();
  }, [check, checkOnStart, recheckKey]);
  return present;
}

/** Fetches the release manifest once and reports whether it names a newer version. */
export function useUpdateBadge(): boolean {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const [response, current] = await Promise.all([fetch(webConfig().updateManifestUrl, { cache: "no-store" }), getAppVersion()]);
        if (!response.ok) return;
        const manifest = (await response.json()) as { version?: unknown };
        if (typeof manifest.version !== "string" || manifest.version === "") return;
        const latest = manifest.version;
        if (!isValidVersion(latest) || !isValidVersion(current)) {
          UiLogger.warn("invalid_version_format", { latest, current });
          return;
        }
        if (alive) setAvailable(isNewerVersion(latest, current));
      } catch {
        // offline or no manifest: no badge
      }
    })();
    return () => {
      alive = false;
    };
  }, []);
  return available;
}
