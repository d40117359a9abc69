import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Icon } from "./Icons";

const EXIT_MS = 180;

type Phase = "entering" | "open" | "exiting";

/** Keeps a modal mounted until its closing animation has run. */
function usePresence(open: boolean): { mounted: boolean; phase: Phase } {
  const [mounted, setMounted] = useState(open);
  const [phase, setPhase] = useState<Phase>(open ? "entering" : "exiting");
  useEffect(() => {
    if (open) {
      setMounted(true);
      setPhase("entering");
      const raf = requestAnimationFrame(() => requestAnimationFrame(() => setPhase("open")));
      return () => cancelAnimationFrame(raf);
    }
    setPhase("exiting");
    const timer = window.setTimeout(() => setMounted(false), EXIT_MS);
    return () => window.clearTimeout(timer);
  }, [open]);
  return { mounted, phase };
}

export function ModalBackdrop({ visible }: { visible: boolean }) {
  return <div className={`modal-backdrop ${visible ? "modal-backdrop--visible" : ""}`} aria-hidden="true" />;
}

export function ModalCloseButton({ onClick, label }: { onClick: () => void; label: string }) {
  return (
    <button type="button" className="modal-close" onClick={onClick} aria-label={label} title={label}>
      <Icon name="close" size={18} />
    </button>
  );
}

interface ModalFrameProps {
  open: boolean;
  onRequestClose: () => void;
  children: ReactNode;
  /** Fixed panel size; default: min(940, window − 40) × min(720, window − 80). */
  width?: number;
  height?: number | "auto";
  labelledBy?: string;
  label?: string;
  className?: string;
  testId?: string;
}

export function ModalFrame({ open, onRequestClose, children, width, height, labelledBy, label, className = "", testId }: ModalFrameProps) {
  const { mounted, phase } = usePresence(open);
  const surfaceRef = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onRequestClose);
  closeRef.current = onRequestClose;

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) {
        e.preventDefault();
        closeRef.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);

  useEffect(() => {
    if (open && mounted) surfaceRef.current?.focus({ preventScroll: true });
  }, [open, mounted]);

  if (!mounted) return null;
  const size: CSSProperties = {
    width: width ? `min(${width}px, calc(100vw - 40px))` : "min(940px, calc(100vw - 40px))",
    height: height === "auto" ? "auto" : height ? `min(${height}px, calc(100vh - 72px))` : "min(720px, calc(100vh - 80px))",
  };
  return createPortal(
    <div className="modal-root">
      <ModalBackdrop visible={phase === "open"} />
      <div
        className="modal-viewport"
        onMouseDown={(e) => {
          if (e.target === e.currentTarget && open) onRequestClose();
        }}
      >
        <div
          ref={surfaceRef}
          role="dialog"
          aria-modal="true"
          aria-labelledby={labelledBy}
          aria-label={label}
          tabIndex={-1}
          data-testid={testId}
          data-state={phase}
          className={`modal-surface modal-surface--${phase} ${className}`}
          style={size}
        >
          {children}
        </div>
      </div>
    </div>,
    document.body,
  );
}
