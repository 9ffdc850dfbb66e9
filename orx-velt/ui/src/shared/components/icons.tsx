// Icons drawn as inline SVG, so that they render without any system font
// (a desktop or browser without an emoji font shows emoji as empty boxes).
// Stroke icons follow the text colour; each is hidden from assistive
// technology, so the control that holds it carries the accessible label.
import type { ReactNode } from "react";

const PATHS = {
  globe: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z" />
    </>
  ),
  chat: <path d="M4 5h16v11H9l-5 4z" />,
  menu: <path d="M4 7h16M4 12h16M4 17h16" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  external: <path d="M14 4h6v6M20 4l-9 9M18 14v6H4V6h6" />,
  eye: (
    <>
      <path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  eyeOff: <path d="M3 3l18 18M10.6 5.1A10 10 0 0 1 12 5c6.4 0 10 7 10 7a17 17 0 0 1-3.2 4.1M6.6 6.6C3.8 8.4 2 12 2 12s3.6 7 10 7c1.7 0 3.2-.5 4.5-1.2M9.9 9.9a3 3 0 0 0 4.2 4.2" />,
  user: (
    <>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7" />
    </>
  ),
  star: <path d="M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z" />,
  gamepad: (
    <>
      <path d="M6 8h12a4 4 0 0 1 4 4v2a3 3 0 0 1-5.4 1.8L15 14H9l-1.6 1.8A3 3 0 0 1 2 14v-2a4 4 0 0 1 4-4z" />
      <path d="M7 11v3M5.5 12.5h3M16 11.5h.01M18 13.5h.01" />
    </>
  ),
  heart: <path d="M12 20s-8-4.7-8-10.2A4.6 4.6 0 0 1 12 7a4.6 4.6 0 0 1 8 2.8C20 15.3 12 20 12 20z" />,
  cart: (
    <>
      <path d="M3 4h2l2.4 11h10.8L21 8H6.2" />
      <circle cx="9" cy="19.5" r="1.5" />
      <circle cx="17" cy="19.5" r="1.5" />
    </>
  ),
  sun: (
    <>
      <circle cx="12" cy="12" r="4" />
      <path d="M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4" />
    </>
  ),
  monitor: <path d="M3 4h18v12H3zM8 20h8M12 16v4" />,
  moon: <path d="M20 14.5A8 8 0 0 1 9.5 4 8 8 0 1 0 20 14.5z" />,
  check: <path d="M5 12.5l4.5 4.5L19 7" />,
  alert: <path d="M12 3l10 18H2zM12 10v5M12 18h.01" />,
  pause: <path d="M9 5v14M15 5v14" />,
  play: <path d="M7 4.5l12 7.5-12 7.5z" />,
  lock: (
    <>
      <rect x="5" y="11" width="14" height="9" rx="1.5" />
      <path d="M8 11V8a4 4 0 0 1 8 0v3" />
    </>
  ),
  paperclip: <path d="M20 11.5l-7.8 7.8a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4L15 6.9" />,
  smile: (
    <>
      <circle cx="12" cy="12" r="9" />
      <path d="M8.5 14.5a4.5 4.5 0 0 0 7 0M9 9.5h.01M15 9.5h.01" />
    </>
  ),
  send: <path d="M4 12l16-8-6 16-2.5-6.5z" />,
  phone: <path d="M8 3h8v18H8zM11 18h2" />,
  windows: <path d="M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z" />,
} satisfies Record<string, ReactNode>;

export type IconName = keyof typeof PATHS;

export function Icon({ name, size = "1.15em" }: { name: IconName; size?: string | number }) {
  return (
    <svg className="icon" data-icon={name} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {PATHS[name]}
    </svg>
  );
}

// The language picker's flags, simplified to what reads at 20 × 14 pixels.
const FLAGS: Record<string, ReactNode> = {
  en: (
    <>
      <rect width="20" height="14" fill="#fff" />
      {[0, 2, 4, 6, 8, 10, 12].map((y) => <rect key={y} y={y} width="20" height="1.08" fill="#b22234" />)}
      <rect width="9" height="7.5" fill="#3c3b6e" />
    </>
  ),
  ko: (
    <>
      <rect width="20" height="14" fill="#fff" />
      <path d="M7 7a3 3 0 0 1 6 0z" fill="#cd2e3a" />
      <path d="M7 7a3 3 0 0 0 6 0z" fill="#0047a0" />
      <path d="M3 3.2l2-1.5M3.6 4l2-1.5M14.4 2.5l2 1.5M15 1.7l2 1.5M3 10.8l2 1.5M3.6 10l2 1.5M14.4 11.5l2-1.5M15 12.3l2-1.5" stroke="#000" strokeWidth=".5" />
    </>
  ),
  ja: (
    <>
      <rect width="20" height="14" fill="#fff" />
      <circle cx="10" cy="7" r="4.2" fill="#bc002d" />
    </>
  ),
  ar: (
    <>
      <rect width="20" height="14" fill="#006c35" />
      <path d="M5 5.5h10M5 7h10" stroke="#fff" strokeWidth=".8" />
      <path d="M5.5 9.5h9" stroke="#fff" strokeWidth=".6" />
    </>
  ),
  hi: (
    <>
      <rect width="20" height="14" fill="#fff" />
      <rect width="20" height="4.67" fill="#ff9933" />
      <rect y="9.33" width="20" height="4.67" fill="#138808" />
      <circle cx="10" cy="7" r="1.7" fill="none" stroke="#000080" strokeWidth=".5" />
    </>
  ),
};

export function Flag({ code }: { code: string }) {
  return (
    <svg className="flag" width="20" height="14" viewBox="0 0 20 14" aria-hidden="true" focusable="false">
      {FLAGS[code]}
      <rect width="20" height="14" fill="none" stroke="rgba(0,0,0,.2)" strokeWidth=".5" />
    </svg>
  );
}
