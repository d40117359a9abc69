import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { hotkeyCommands, systemCommands } from "../../shared/commands";
import { events } from "../../shared/events";
import { errorText } from "../../shared/ipc";
import { UiLogger } from "../../shared/logger";
import { hotkeyErrorText, hotkeyKeyCaps } from "../lib/hotkey";
import { Icon } from "./Icons";
import { showError } from "./toast";

/** Field bound to one shortcut profile: focus starts the backend capture, the captured hotkey is stored by the backend. */
export function HotkeyInput({ profileKey, value, placeholder, onChange }: {
  profileKey: string;
  value: string;
  placeholder?: string;
  onChange?: (hotkey: string) => void;
}) {
  const { t } = useTranslation();
  const [capturing, setCapturing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const capturingRef = useRef(false);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  const describe = (text: string) => hotkeyErrorText(t, text);

  const fail = (event: string, err: unknown) => {
    const text = errorText(err);
    UiLogger.error(event, { profile_key: profileKey, error: text });
    const message = describe(text);
    setError(message);
    showError(message);
  };

  const stopListening = () => {
    capturingRef.current = false;
    setCapturing(false);
  };

  const start = async () => {
    if (capturingRef.current) return;
    setError(null);
    capturingRef.current = true;
    setCapturing(true);
    try {
      await hotkeyCommands.startCapture(profileKey);
    } catch (err) {
      if (errorText(err).includes("already in progress")) {
        try {
          await hotkeyCommands.cancelCapture();
          await hotkeyCommands.startCapture(profileKey);
          return;
        } catch (retryErr) {
          stopListening();
          fail("hotkey_capture_start_failed", retryErr);
          return;
        }
      }
      stopListening();
      fail("hotkey_capture_start_failed", err);
    }
  };

  const cancel = () => {
    if (!capturingRef.current) return;
    stopListening();
    hotkeyCommands.cancelCapture().catch((err) => UiLogger.warn("hotkey_capture_cancel_failed", { error: errorText(err) }));
  };

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let alive = true;
    events
      .onHotkeyCaptured(async () => {
        if (!capturingRef.current) return;
        stopListening();
        try {
          const hotkey = await hotkeyCommands.stopCapture(profileKey);
          setError(null);
          onChangeRef.current?.(hotkey);
        } catch (err) {
          fail("hotkey_capture_stop_failed", err);
        }
      })
      .then(
        (u) => (alive ? (unlisten = u) : u()),
        () => {},
      );
    // A combination that cannot be a hotkey: say why and keep listening.
    let unlistenRejected: (() => void) | null = null;
    events
      .onHotkeyCaptureRejected((text) => {
        if (capturingRef.current) setError(describe(text));
      })
      .then(
        (u) => (alive ? (unlistenRejected = u) : u()),
        () => {},
      );
    let unlistenFailed: (() => void) | null = null;
    events
      .onShortcutRegistrationFailed((p) => {
        if (p.profile_id === profileKey) setError(describe(typeof p.error === "string" ? p.error : ""));
      })
      .then(
        (u) => (alive ? (unlistenFailed = u) : u()),
        () => {},
      );
    // A key found taken before this field was shown (at start-up) is said
    // here too, for as long as it is taken.
    systemCommands
      .getStartupNotices()
      .then((list) => {
        const taken = Array.isArray(list) ? list.find((n) => n.kind === "hotkey_taken" && n.path === profileKey) : undefined;
        if (alive && taken && !capturingRef.current) setError(describe(`hotkey_taken:${taken.detail}`));
      })
      .catch(() => {});
    return () => {
      alive = false;
      unlisten?.();
      unlistenFailed?.();
      unlistenRejected?.();
      if (capturingRef.current) {
        capturingRef.current = false;
        hotkeyCommands.cancelCapture().catch(() => {});
      }
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [profileKey]);

  return (
    <div className="hotkey-input-wrap">
      <button
        type="button"
        className={`hotkey-input ${capturing ? "hotkey-input--capturing" : ""} ${error ? "hotkey-input--error" : ""}`}
        onMouseDown={() => void start()}
        onFocus={() => void start()}
        onBlur={cancel}
        onKeyDown={(e) => {
          if (e.key === "Escape" && capturingRef.current) {
            e.preventDefault();
            e.stopPropagation();
            cancel();
          }
        }}
        data-testid={`hotkey-input-${profileKey}`}
      >
        <Icon name="keyboard" size={16} />
        {capturing ? (
          <span className="hotkey-input__placeholder">{t("hotkey.capture.pressCombination")}</span>
        ) : value ? (
          <span className="hotkey-input__keys">
            {hotkeyKeyCaps(value).map((k, i) => (
              <kbd key={`${k}-${i}`}>{k}</kbd>
            ))}
          </span>
        ) : (
          <span className="hotkey-input__placeholder">{placeholder ?? t("hotkey.recording.pressKeys")}</span>
        )}
      </button>
      {error && (
        <p className="field-error" data-testid={`hotkey-error-${profileKey}`}>
          {error}
        </p>
      )}
    </div>
  );
}
