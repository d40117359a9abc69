import { toast } from "sonner";

export const SUCCESS_TOAST_MS = 2000;
export const ERROR_TOAST_MS = 3000;

export function showSuccess(message: string): void {
  toast.success(message, { duration: SUCCESS_TOAST_MS });
}

/** `detail`: the reason, shown under the message. */
export function showError(message: string, detail?: string): void {
  toast.error(message, { duration: ERROR_TOAST_MS, description: detail });
}

export function showInfo(message: string): void {
  toast.info(message, { duration: SUCCESS_TOAST_MS });
}
