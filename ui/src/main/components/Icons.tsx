import type { CSSProperties } from "react";

// Line icons on a 24 px grid. `tone` paths get a soft fill when the icon is active.
interface IconDef {
  paths: string[];
  tone?: string[];
}

const ICONS = {
  dashboard: { paths: ["M4 4h7v7H4z", "M13 4h7v4h-7z", "M13 10h7v10h-7z", "M4 13h7v7H4z"], tone: ["M4 4h7v7H4z", "M13 10h7v10h-7z"] },
  history: { paths: ["M12 7v5l3 2", "M3.05 11a9 9 0 1 1 .5 4", "M3 4v5h5"], tone: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z"] },
  dictionary: { paths: ["M5 4.5A1.5 1.5 0 0 1 6.5 3H19v15H6.5A1.5 1.5 0 0 0 5 19.5z", "M5 19.5A1.5 1.5 0 0 0 6.5 21H19v-3", "M9 7h6", "M9 10.5h4"], tone: ["M5 4.5A1.5 1.5 0 0 1 6.5 3H19v15H6.5A1.5 1.5 0 0 0 5 19.5z"] },
  settings: {
    paths: [
      "M12 15a3 3 0 1 0 0-6a3 3 0 0 0 0 6z",
      "M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3a1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5a1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8a1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1a1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5a1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z",
    ],
    tone: ["M12 15a3 3 0 1 0 0-6a3 3 0 0 0 0 6z"],
  },
  info: { paths: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M12 11v5", "M12 8h.01"], tone: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z"] },
  feedback: { paths: ["M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12z"], tone: ["M21 12a8 8 0 0 1-11.6 7.1L4 20l1-4.6A8 8 0 1 1 21 12z"] },
  external: { paths: ["M14 4h6v6", "M20 4l-9 9", "M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"] },
  close: { paths: ["M6 6l12 12", "M18 6L6 18"] },
  check: { paths: ["M5 12.5l4.5 4.5L19 7.5"] },
  checkCircle: { paths: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M8 12.5l3 3l5-6"], tone: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z"] },
  alert: { paths: ["M12 3l9.5 17h-19z", "M12 10v4", "M12 17h.01"], tone: ["M12 3l9.5 17h-19z"] },
  alertCircle: { paths: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M12 8v5", "M12 16h.01"] },
  mic: { paths: ["M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z", "M5 11a7 7 0 0 0 14 0", "M12 18v3"], tone: ["M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z"] },
  accessibility: { paths: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M12 7.5h.01", "M7.5 10l4.5 1l4.5-1", "M12 11v3l-2 4", "M12 14l2 4"] },
  screen: { paths: ["M3 5h18v11H3z", "M8 20h8", "M12 16v4"], tone: ["M3 5h18v11H3z"] },
  keyboard: { paths: ["M2.5 6h19v12h-19z", "M6 10h.01", "M10 10h.01", "M14 10h.01", "M18 10h.01", "M7 14h10"], tone: ["M2.5 6h19v12h-19z"] },
  cpu: { paths: ["M6 6h12v12H6z", "M9 9h6v6H9z", "M9 2v4", "M15 2v4", "M9 18v4", "M15 18v4", "M2 9h4", "M2 15h4", "M18 9h4", "M18 15h4"], tone: ["M6 6h12v12H6z"] },
  cloud: { paths: ["M7 18a4.5 4.5 0 0 1-.5-9A6 6 0 0 1 18 8.5a4.5 4.5 0 0 1-.5 9.5z"], tone: ["M7 18a4.5 4.5 0 0 1-.5-9A6 6 0 0 1 18 8.5a4.5 4.5 0 0 1-.5 9.5z"] },
  shield: { paths: ["M12 3l8 3v6c0 4.5-3.4 8-8 9c-4.6-1-8-4.5-8-9V6z", "M9 12l2 2l4-4"], tone: ["M12 3l8 3v6c0 4.5-3.4 8-8 9c-4.6-1-8-4.5-8-9V6z"] },
  waveform: { paths: ["M4 10v4", "M8 7v10", "M12 4v16", "M16 7v10", "M20 10v4"] },
  sliders: { paths: ["M4 6h10", "M18 6h2", "M16 4v4", "M4 12h4", "M12 12h8", "M10 10v4", "M4 18h12", "M20 18h0", "M18 16v4"] },
  globe: { paths: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M3 12h18", "M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9s1.3-6.4 3.8-9z"] },
  sparkles: { paths: ["M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8z", "M19 15l.8 2.2L22 18l-2.2.8L19 21l-.8-2.2L16 18l2.2-.8z"], tone: ["M12 3l1.8 4.7L18.5 9.5l-4.7 1.8L12 16l-1.8-4.7L5.5 9.5l4.7-1.8z"] },
  lock: { paths: ["M5 11h14v10H5z", "M8 11V7a4 4 0 0 1 8 0v4"], tone: ["M5 11h14v10H5z"] },
  zap: { paths: ["M13 2L4 14h7l-1 8l9-12h-7z"], tone: ["M13 2L4 14h7l-1 8l9-12h-7z"] },
  power: { paths: ["M12 3v8", "M6.3 6.3a8 8 0 1 0 11.4 0"] },
  cursor: { paths: ["M4 4l7 17l2.5-7.5L21 11z"], tone: ["M4 4l7 17l2.5-7.5L21 11z"] },
  feather: { paths: ["M20 4c-6 0-12 4-13 12l-3 4", "M7 16h7c3 0 5-3 6-6h-6"] },
  refresh: { paths: ["M20 11a8 8 0 0 0-14.9-3.5", "M4 4v4h4", "M4 13a8 8 0 0 0 14.9 3.5", "M20 20v-4h-4"] },
  folder: { paths: ["M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"] },
  trash: { paths: ["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M10 11v6", "M14 11v6"] },
  copy: { paths: ["M8 8h12v12H8z", "M16 8V4H4v12h4"] },
  search: { paths: ["M11 4a7 7 0 1 1 0 14a7 7 0 0 1 0-14z", "M20 20l-4-4"] },
  plus: { paths: ["M12 5v14", "M5 12h14"] },
  upload: { paths: ["M12 16V4", "M7 9l5-5l5 5", "M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3"] },
  download: { paths: ["M12 4v12", "M7 11l5 5l5-5", "M4 16v3a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-3"] },
  chevronDown: { paths: ["M6 9l6 6l6-6"] },
  chevronLeft: { paths: ["M15 6l-6 6l6 6"] },
  chevronRight: { paths: ["M9 6l6 6l-6 6"] },
  retry: { paths: ["M4 12a8 8 0 1 0 2.3-5.7", "M4 4v4h4"] },
  flame: { paths: ["M12 21c-4 0-7-2.7-7-6.5c0-3 2-5 3.5-6.5c.3 1.8 1.2 3 2.5 3.5C11 8 12 5 15 3c0 3 4 5.5 4 11c0 4-3 7-7 7z"], tone: ["M12 21c-4 0-7-2.7-7-6.5c0-3 2-5 3.5-6.5c.3 1.8 1.2 3 2.5 3.5C11 8 12 5 15 3c0 3 4 5.5 4 11c0 4-3 7-7 7z"] },
  clock: { paths: ["M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M12 7v5l3 2"] },
  type: { paths: ["M5 6V4h14v2", "M12 4v16", "M9 20h6"] },
  calendar: { paths: ["M4 6h16v14H4z", "M4 10h16", "M8 3v4", "M16 3v4"] },
} satisfies Record<string, IconDef>;

export type IconName = keyof typeof ICONS;

interface IconProps {
  name: IconName;
  size?: number;
  active?: boolean;
  strokeWidth?: number;
  className?: string;
  style?: CSSProperties;
}

export function Icon({ name, size = 18, active = false, strokeWidth = 1.8, className, style }: IconProps) {
  const def: IconDef = ICONS[name];
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className={className}
      style={style}
    >
      {active && def.tone?.map((d) => <path key={`t${d}`} d={d} fill="currentColor" fillOpacity={0.22} stroke="none" />)}
      {def.paths.map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}

/** The product's mark: a rounded square with a sound wave. */
export function LogoMark({ size = 28, className }: { size?: number; className?: string }) {
  return (
    <svg width={size} height={size} viewBox="0 0 64 64" className={className} aria-hidden="true">
      <defs>
        <linearGradient id="murmex-logo-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#34d399" />
          <stop offset="1" stopColor="#059669" />
        </linearGradient>
      </defs>
      <rect x="2" y="2" width="60" height="60" rx="16" fill="url(#murmex-logo-g)" />
      <g stroke="#fff" strokeWidth="5" strokeLinecap="round">
        <path d="M16 28v8" />
        <path d="M24 22v20" />
        <path d="M32 16v32" />
        <path d="M40 22v20" />
        <path d="M48 28v8" />
      </g>
    </svg>
  );
}
