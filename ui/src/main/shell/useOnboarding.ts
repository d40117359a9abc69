import { useCallback, useEffect, useState } from "react";

export const ONBOARDING_KEY = "onboarding_completed";
export const ONBOARDING_RESET_EVENT = "murmex:onboarding-reset";
export const ONBOARDING_COMPLETE_EVENT = "murmex:onboarding-complete";

function completed(): boolean {
  try {
    return window.localStorage.getItem(ONBOARDING_KEY) === "true";
  } catch {
    return false;
  }
}

export function useOnboarding() {
  const [isOpen, setIsOpen] = useState(() => !completed());
  const [resetCount, setResetCount] = useState(0);

  const closeOnboarding = useCallback(() => {
    try {
      window.localStorage.setItem(ONBOARDING_KEY, "true");
    } catch {
      // storage unavailable: the onboarding shows again next start
    }
    setIsOpen(false);
  }, []);

  const resetOnboarding = useCallback(() => {
    try {
      window.localStorage.removeItem(ONBOARDING_KEY);
    } catch {
      // ignore
    }
    setResetCount((n) => n + 1);
    setIsOpen(true);
  }, []);

  useEffect(() => {
    window.addEventListener(ONBOARDING_RESET_EVENT, resetOnboarding);
    window.addEventListener(ONBOARDING_COMPLETE_EVENT, closeOnboarding);
    return () => {
      window.removeEventListener(ONBOARDING_RESET_EVENT, resetOnboarding);
      window.removeEventListener(ONBOARDING_COMPLETE_EVENT, closeOnboarding);
    };
  }, [resetOnboarding, closeOnboarding]);

  return { isOpen, closeOnboarding, resetOnboarding, resetCount };
}
