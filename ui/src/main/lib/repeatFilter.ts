/**
 * Lets an event through unless it repeats the last handled text within
 * windowMs. Only handled events move the window.
 */
export function createRepeatFilter(windowMs: number) {
  let lastText: string | undefined;
  let lastAt = Number.NEGATIVE_INFINITY;
  return (text: string, now: number): boolean => {
    if (lastText === text && now - lastAt < windowMs) return false;
    lastText = text;
    lastAt = now;
    return true;
  };
}
