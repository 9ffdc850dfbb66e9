import { useEffect, useState, type ReactNode, type RefObject } from "react";
import { useModalStore } from "../stores/modal";

export const Spinner = () => <span className="spinner" role="status" aria-label="Loading" />;
export const CenteredSpinner = () => (
  <div className="center">
    <Spinner />
  </div>
);

/** The frame of every dialog: backdrop and close button call onClose unless locked. */
export function Modal({ children, onClose, locked, label }: { children: ReactNode; onClose?: () => void; locked?: boolean; label?: string }) {
  const close = useModalStore((s) => s.close);
  const doClose = onClose ?? close;
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && !locked && doClose()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={label}>
        {!locked && (
          <button className="close ghost" aria-label="Close" onClick={doClose}>
            ✕
          </button>
        )}
        {children}
      </div>
    </div>
  );
}

export function CopyButton({ text, ms = 1500, label = "Copy" }: { text: string; ms?: number; label?: string }) {
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => setDone(false), ms);
    return () => clearTimeout(t);
  }, [done, ms]);
  return (
    <button
      onClick={() => {
        void navigator.clipboard?.writeText(text).catch(() => {});
        setDone(true);
      }}
    >
      {done ? "✓ Copied" : label}
    </button>
  );
}

export function PasswordField({ value, onChange, placeholder, onEnter, label }: { value: string; onChange(v: string): void; placeholder: string; onEnter?: () => void; label?: string }) {
  const [show, setShow] = useState(false);
  return (
    <div className="row">
      <input
        aria-label={label ?? placeholder}
        type={show ? "text" : "password"}
        placeholder={placeholder}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => e.key === "Enter" && onEnter?.()}
        style={{ flex: 1 }}
      />
      <button type="button" className="ghost" aria-label={show ? "Hide password" : "Show password"} onClick={() => setShow(!show)}>
        {show ? "🙈" : "👁"}
      </button>
    </div>
  );
}

/** Calls onOutside on a mouse press outside the element while active (menus and drop-downs). */
export function useOutsideClick(ref: RefObject<HTMLElement | null>, active: boolean, onOutside: () => void) {
  useEffect(() => {
    if (!active) return;
    const h = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onOutside();
    document.addEventListener("mousedown", h);
    return () => document.removeEventListener("mousedown", h);
  }, [active]); // eslint-disable-line react-hooks/exhaustive-deps
}
