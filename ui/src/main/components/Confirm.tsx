import { createContext, useCallback, useContext, useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { UiLogger } from "../../shared/logger";
import { Button } from "./ui";
import { ModalFrame } from "./Modal";

export interface ConfirmOptions {
  title: string;
  description?: string;
  confirmText?: string;
  cancelText?: string;
  variant?: "default" | "danger";
}

type ConfirmFn = (options: ConfirmOptions) => Promise<boolean>;

const ConfirmContext = createContext<ConfirmFn | null>(null);

export function useConfirm(): ConfirmFn {
  const confirm = useContext(ConfirmContext);
  if (!confirm) throw new Error("useConfirm must be used within a ConfirmProvider");
  return confirm;
}

// Lets code outside components ask for a confirmation.
let confirmSlot: ConfirmFn | null = null;

export function confirmAction(options: ConfirmOptions): Promise<boolean> {
  if (!confirmSlot) {
    UiLogger.warn("confirm_called_before_confirmprovider_mounted");
    return Promise.resolve(false);
  }
  return confirmSlot(options);
}

export function ConfirmBridge() {
  const confirm = useConfirm();
  useEffect(() => {
    confirmSlot = confirm;
    return () => {
      if (confirmSlot === confirm) confirmSlot = null;
    };
  }, [confirm]);
  return null;
}

interface Pending {
  options: ConfirmOptions;
  resolve: (value: boolean) => void;
}

export function ConfirmProvider({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const [pending, setPending] = useState<Pending | null>(null);
  const [open, setOpen] = useState(false);
  const pendingRef = useRef<Pending | null>(null);
  const titleId = useId();

  const settle = useCallback((value: boolean) => {
    const current = pendingRef.current;
    pendingRef.current = null;
    setOpen(false);
    current?.resolve(value);
  }, []);

  const confirm = useCallback<ConfirmFn>((options) => {
    pendingRef.current?.resolve(false);
    return new Promise<boolean>((resolve) => {
      const next = { options, resolve };
      pendingRef.current = next;
      setPending(next);
      setOpen(true);
    });
  }, []);

  const options = pending?.options;
  return (
    <ConfirmContext.Provider value={confirm}>
      {children}
      <ModalFrame open={open} onRequestClose={() => settle(false)} width={420} height="auto" labelledBy={titleId} className="confirm-dialog" testId="confirm-dialog">
        {options && (
          <div className="confirm">
            <h2 id={titleId} className="confirm__title">
              {options.title}
            </h2>
            {options.description && <p className="confirm__description">{options.description}</p>}
            <div className="confirm__actions">
              <Button variant="outline" onClick={() => settle(false)}>
                {options.cancelText ?? t("common.cancel", "Cancel")}
              </Button>
              <Button variant={options.variant === "danger" ? "danger" : "primary"} onClick={() => settle(true)}>
                {options.confirmText ?? t("common.confirm", "Confirm")}
              </Button>
            </div>
          </div>
        )}
      </ModalFrame>
    </ConfirmContext.Provider>
  );
}
