import type { MurmexBridge } from "../../src/shared/ipc";

type Handler = (args: Record<string, unknown>) => unknown;

/** A bridge stand-in: handlers answer commands, emit() delivers events. */
export function installBridge(handlers: Record<string, Handler> = {}) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const bridge: MurmexBridge = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `command ${cmd} not found`;
      return handler(args);
    },
    listen: (event, cb) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(cb);
      return () => listeners.get(event)?.delete(cb);
    },
  };
  window.__MURMEX__ = bridge;
  return {
    calls,
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb(payload)),
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  };
}
