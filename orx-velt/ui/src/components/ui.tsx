import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { useModalStore } from "../stores/modal";
import { Icon } from "./icons";

export const Spinner = () => <span className="spinner" role="status" aria-label="Loading" />;
export const CenteredSpinner = () => (
  <div className="center">
    <Spinner />
  </div>
);

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

/** The elements of a dialog that Tab visits, in order (hidden ones left out). */
function tabbable(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
}

/**
 * The modal's keyboard focus: on opening, focus moves into the dialog (the
 * first element matching `initial` when given, else its first control, else
 * the dialog itself); Tab and Shift+Tab cycle inside it;
 * Escape calls `onEscape` (left out where the dialog cannot be dismissed);
 * on closing, focus returns to the element that had it when the dialog
 * opened, when that is still on the page. A dialog that replaces another
 * hands the same element on.
 */
export function useDialogFocus(ref: RefObject<HTMLElement | null>, onEscape?: () => void, initial?: string) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.contains(document.activeElement)) {
      const wanted = initial ? tabbable(dialog).find((el) => el.matches(initial)) : undefined;
      (wanted ?? tabbable(dialog)[0] ?? dialog).focus();
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && escape.current) {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      if (e.key !== "Tab") return;
      const items = tabbable(dialog);
      if (items.length === 0) {
        e.preventDefault();
        dialog.focus();
        return;
      }
      const first = items[0], last = items[items.length - 1];
      const at = document.activeElement;
      if (e.shiftKey && (at === first || !dialog.contains(at))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (at === last || !dialog.contains(at))) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (opener && opener.isConnected) opener.focus();
    };
  }, [ref]);
}

/** The frame of every dialog: backdrop, close button and Escape call onClose unless locked. */
export function Modal({ children, onClose, locked, label, initialFocus }: { children: ReactNode; onClose?: () => void; locked?: boolean; label?: string; initialFocus?: string }) {
  const close = useModalStore((s) => s.close);
  const doClose = onClose ?? close;
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, locked ? undefined : doClose, initialFocus);
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && !locked && doClose()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={label} ref={ref} tabIndex={-1}>
        {!locked && (
          <button className="close ghost" aria-label="Close" onClick={doClose}>
            <Icon name="close" />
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
      {done ? <><Icon name="check" /> Copied</> : label}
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
        <Icon name={show ? "eyeOff" : "eye"} />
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
