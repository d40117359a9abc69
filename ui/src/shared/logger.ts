// Front-end logger: one line per record, "[time] [LEVEL] event {fields}".
// User texts are never logged; callers pass lengths (text_len, message_len).

export type LogLevel = "error" | "warn" | "info" | "debug";
export type LogFields = Record<string, unknown>;

const LEVEL_RANK: Record<LogLevel, number> = { error: 0, warn: 1, info: 2, debug: 3 };

export function formatLogLine(level: LogLevel, event: string, fields?: LogFields, now: Date = new Date()): string {
  const head = `[${now.toISOString()}] [${level.toUpperCase()}] ${event}`;
  if (fields === undefined) return head;
  let json: string;
  try {
    json = JSON.stringify(fields);
  } catch {
    json = '{"unserializable":true}';
  }
  return `${head} ${json}`;
}

class Logger {
  private threshold: LogLevel = "info";

  setLevel(level: LogLevel): void {
    this.threshold = level;
  }

  getLevel(): LogLevel {
    return this.threshold;
  }

  enabled(level: LogLevel): boolean {
    return LEVEL_RANK[level] <= LEVEL_RANK[this.threshold];
  }

  error(event: string, fields?: LogFields): void {
    if (this.enabled("error")) console.error(formatLogLine("error", event, fields));
  }

  warn(event: string, fields?: LogFields): void {
    if (this.enabled("warn")) console.warn(formatLogLine("warn", event, fields));
  }

  info(event: string, fields?: LogFields): void {
    if (this.enabled("info")) console.info(formatLogLine("info", event, fields));
  }

  debug(event: string, fields?: LogFields): void {
    if (this.enabled("debug")) console.log(formatLogLine("debug", event, fields));
  }
}

export const UiLogger = new Logger();
