import { callPlugin } from "../shared/ipc";

export interface ShapeRect {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

// Layout position in window pixels, transforms left out: an entering element
// is measured where it comes to rest, not mid-animation.
function layoutOrigin(el: HTMLElement): { x: number; y: number } {
  let x = 0;
  let y = 0;
  for (let node: HTMLElement | null = el; node; node = node.offsetParent as HTMLElement | null) {
    x += node.offsetLeft;
    y += node.offsetTop;
  }
  return { x, y };
}

/** The boxes of the elements marked `data-shape` under `root`. */
export function visibleRects(root: ParentNode): ShapeRect[] {
  const out: ShapeRect[] = [];
  root.querySelectorAll<HTMLElement>("[data-shape]").forEach((el) => {
    const width = el.offsetWidth;
    const height = el.offsetHeight;
    if (width <= 0 || height <= 0) return;
    const { x, y } = layoutOrigin(el);
    const radius = Math.min(parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0, width / 2, height / 2);
    out.push({ x, y, width, height, radius: Math.floor(radius) });
  });
  return out;
}

/**
 * On a screen without a compositor the window cannot be see-through and is cut
 * to a shape instead: this tells the shell where the page draws each time that
 * changes, at most once a frame. It stops by itself when the shell answers that
 * the window is not shaped. Returns the function that stops it.
 */
export function followWindowShape(root: HTMLElement): () => void {
  let last = "";
  let frame = 0;
  let stopped = false;
  const resize = new ResizeObserver(() => schedule());
  const mutations = new MutationObserver(() => {
    observeMarked();
    schedule();
  });
  const stop = () => {
    stopped = true;
    resize.disconnect();
    mutations.disconnect();
    if (frame) cancelAnimationFrame(frame);
  };
  function observeMarked() {
    root.querySelectorAll("[data-shape]").forEach((el) => resize.observe(el));
  }
  function send() {
    frame = 0;
    if (stopped) return;
    const rects = visibleRects(root);
    const key = JSON.stringify(rects);
    if (key === last) return;
    last = key;
    callPlugin<boolean>("plugin:window|set_shape", { rects }).then(
      (shaped) => {
        if (shaped === false) stop();
      },
      () => stop(),
    );
  }
  function schedule() {
    if (!frame && !stopped) frame = requestAnimationFrame(send);
  }
  mutations.observe(root, { childList: true, subtree: true });
  observeMarked();
  schedule();
  return stop;
}
