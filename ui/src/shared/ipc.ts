import { UiLogger } from "./logger";

// The desktop shell installs this object in every page it loads.
export interface MurmexBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): (() => void) | Promise<() => void>;
  emit?(event: string, payload?: unknown): unknown;
}

declare global {
  interface Window {
    __MURMEX__?: MurmexBridge;
  }
}

export const BRIDGE_UNAVAILABLE = "IPC bridge unavailable";

export function getBridge(): MurmexBridge {
  const bridge = typeof window !== "undefined" ? window.__MURMEX__ : undefined;
  if (!bridge) throw BRIDGE_UNAVAILABLE;
  return bridge;
}

/** The text of a rejection, whatever shape it came in. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

const SECRET_KEY = /^(api_?key|apikey|access_?token|secret|password)$/i;
const MAX_DEPTH = 4;
const MAX_ITEMS = 20;

/**
 * A loggable picture of command arguments: keys are kept, strings become their
 * length, credentials are masked. Dictated text and API keys never reach the log.
 */
export function describeArgs(value: unknown, key = "", depth = 0): unknown {
  if (key && SECRET_KEY.test(key)) return "<masked>";
  if (typeof value === "string") return `<${value.length} chars>`;
  if (value === null || typeof value === "number" || typeof value === "boolean") return value;
  if (value === undefined) return null;
  if (depth >= MAX_DEPTH) return "<…>";
  if (Array.isArray(value)) {
    const items = value.slice(0, MAX_ITEMS).map((v) => describeArgs(v, "", depth + 1));
    if (value.length > MAX_ITEMS) items.push(`<+${value.length - MAX_ITEMS} more>`);
    return items;
  }
  if (typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) out[k] = describeArgs(v, k, depth + 1);
    return out;
  }
  return `<${typeof value}>`;
}

function now(): number {
  return typeof performance !== "undefined" ? performance.now() : Date.now();
}

/** The one path to the backend: logs request, answer and error, and passes the rejection on unchanged. */
export async function callCommand<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const payload = args ?? {};
  if (UiLogger.enabled("debug")) UiLogger.debug("ipc_request", { command, args: describeArgs(payload) });
  const start = now();
  try {
    const result = await getBridge().invoke(command, payload);
    UiLogger.debug("ipc_response", { command, duration_ms: Math.round(now() - start) });
    return result as T;
  } catch (error) {
    UiLogger.error("ipc_error", { command, duration_ms: Math.round(now() - start), error: errorText(error) });
    throw error;
  }
}

/** Calls into the shell's own plug-ins (application info, opener, event broadcast); not backend commands. */
export async function callPlugin<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  return (await getBridge().invoke(command, args ?? {})) as T;
}
