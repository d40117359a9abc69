import { Icon, type IconName } from "../components/Icons";

const PICTURES: Record<string, { icon: IconName; from: string; to: string }> = {
  permissions: { icon: "shield", from: "#d1fae5", to: "#6ee7b7" },
  language: { icon: "globe", from: "#dbeafe", to: "#93c5fd" },
  hotkey: { icon: "keyboard", from: "#ede9fe", to: "#c4b5fd" },
  model: { icon: "cpu", from: "#fef3c7", to: "#fcd34d" },
  practice: { icon: "mic", from: "#dcfce7", to: "#86efac" },
  done: { icon: "sparkles", from: "#fce7f3", to: "#f9a8d4" },
};

/** The picture at the top of an onboarding step. */
export function Illustration({ kind, active = false }: { kind: keyof typeof PICTURES | string; active?: boolean }) {
  const picture = PICTURES[kind] ?? PICTURES.done;
  return (
    <div className={`illustration ${active ? "illustration--active" : ""}`} data-picture={kind} aria-hidden="true">
      <div className="illustration__ring illustration__ring--outer" />
      <div className="illustration__ring illustration__ring--inner" />
      <div className="illustration__disc" style={{ background: `linear-gradient(135deg, ${picture.from}, ${picture.to})` }}>
        <Icon name={picture.icon} size={40} strokeWidth={1.6} active />
      </div>
    </div>
  );
}
