import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { HexColorPicker } from "react-colorful";

const GAP = 8;
const EDGE = 8;

/** Where a popover of the given size goes beside its anchor: below and start-aligned, flipped and shifted to stay in view. */
export function placePopover(anchor: DOMRect, size: { width: number; height: number }, viewport: { width: number; height: number }) {
  let top = anchor.bottom + GAP;
  if (top + size.height > viewport.height - EDGE && anchor.top - GAP - size.height >= EDGE) top = anchor.top - GAP - size.height;
  let left = anchor.left;
  if (left + size.width > viewport.width - EDGE) left = viewport.width - EDGE - size.width;
  left = Math.max(EDGE, left);
  top = Math.max(EDGE, Math.min(top, viewport.height - EDGE - size.height));
  return { top, left };
}

export function ColorPopover({ color, label, onPick }: { color: string; label: string; onPick: (value: string) => void }) {
  const [open, setOpen] = useState(false);
  const [position, setPosition] = useState<{ top: number; left: number } | null>(null);
  const [hex, setHex] = useState(color.slice(1));
  const anchorRef = useRef<HTMLButtonElement>(null);
  const popoverRef = useRef<HTMLDivElement>(null);

  useEffect(() => setHex(color.slice(1)), [color]);

  useLayoutEffect(() => {
    if (!open) {
      setPosition(null);
      return;
    }
    const update = () => {
      const anchor = anchorRef.current?.getBoundingClientRect();
      const pop = popoverRef.current;
      if (!anchor || !pop) return;
      setPosition(placePopover(anchor, { width: pop.offsetWidth, height: pop.offsetHeight }, { width: window.innerWidth, height: window.innerHeight }));
    };
    update();
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      const target = e.target as Node;
      if (popoverRef.current?.contains(target) || anchorRef.current?.contains(target)) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        // Escape closes only the popover, not the dialog around it.
        e.preventDefault();
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener("pointerdown", onDown, true);
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("pointerdown", onDown, true);
      document.removeEventListener("keydown", onKey, true);
    };
  }, [open]);

  return (
    <>
      <button
        ref={anchorRef}
        type="button"
        className="swatch swatch--custom"
        style={{ background: color }}
        aria-label={label}
        title={label}
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="swatch__plus">+</span>
      </button>
      {open &&
        createPortal(
          <div
            ref={popoverRef}
            role="dialog"
            aria-label={label}
            className="color-popover"
            style={{ top: position?.top ?? -9999, left: position?.left ?? -9999, visibility: position ? "visible" : "hidden" }}
          >
            <HexColorPicker color={color} onChange={onPick} />
            <label className="color-popover__hex">
              <span>#</span>
              <input
                aria-label="Hex"
                value={hex}
                maxLength={6}
                spellCheck={false}
                onChange={(e) => {
                  const next = e.target.value.replace(/[^0-9a-fA-F]/g, "").slice(0, 6);
                  setHex(next);
                  if (next.length === 6) onPick(`#${next}`);
                }}
              />
            </label>
          </div>,
          document.body,
        )}
    </>
  );
}
