import { useEffect, useRef } from "react";
import type { Unlisten } from "../../shared/events";
import { UiLogger } from "../../shared/logger";
import { errorText } from "../../shared/ipc";

/**
 * Subscribes while mounted. Unsubscribe functions that arrive after unmount
 * run at once, so no listener outlives the component.
 */
export function useEventSubscriptions(subscribe: () => Promise<Unlisten>[], deps: unknown[]): void {
  const subscribeRef = useRef(subscribe);
  subscribeRef.current = subscribe;
  useEffect(() => {
    let active = true;
    const unlistens: Unlisten[] = [];
    for (const pending of subscribeRef.current()) {
      pending.then(
        (unlisten) => {
          if (active) unlistens.push(unlisten);
          else unlisten();
        },
        (error) => UiLogger.warn("event_subscribe_failed", { error: errorText(error) }),
      );
    }
    return () => {
      active = false;
      for (const unlisten of unlistens.splice(0)) unlisten();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
}
