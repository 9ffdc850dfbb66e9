// The node and media server badges of the desktop program.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { isDesktop, invoke, listen, type MediaServerStatus, type QuarnNodeStatus } from "../../native/bridge";
import { nodeStateName } from "../../lib/format";
import { ErrorText } from "../ui";

/** How often the footer asks for the node's full status (its freshness and last error). */
const NODE_REFRESH_MS = 10_000;

/** A node answer older than this is shown as stale. */
export const NODE_STALE_MS = 30_000;

function useNodeStatus() {
  const [node, setNode] = useState<QuarnNodeStatus | null>(null);
  const [media, setMedia] = useState<MediaServerStatus | null>(null);
  useEffect(() => {
    if (!isDesktop()) return;
    let alive = true;
    let failed = false;
    const read = () =>
      invoke<QuarnNodeStatus>("quarn_node_status").then(
        (s) => ((failed = false), alive && setNode(s)),
        (e) => (failed || console.error("Failed to fetch quarn node status:", e), (failed = true)),
      );
    void read();
    const timer = setInterval(read, NODE_REFRESH_MS);
    invoke<MediaServerStatus>("media_server_status").then((s) => alive && setMedia(s)).catch((e) => console.error("Failed to fetch media server status:", e));
    const subs = [
      // An event carries the node's five answers; the full status (freshness, last error) is read again with it.
      listen<Partial<QuarnNodeStatus>>("quarn-node-status", (e) => {
        if (!alive) return;
        setNode((cur) => ({ ...(cur ?? { supported: true, loaded: true, started: true, rpcPort: 0, lastError: null }), ...e.payload }));
        void read();
      }),
      listen<MediaServerStatus>("media-server-status", (e) => alive && setMedia(e.payload)),
    ];
    return () => {
      alive = false;
      clearInterval(timer);
      subs.forEach((p) => void p.then((u) => u()).catch(() => {}));
    };
  }, []);
  return { node, media };
}

/** "12 s ago", "3 min ago". */
export function ageText(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 120 ? `${s} s ago` : `${Math.round(s / 60)} min ago`;
}

/**
 * What the chain badge says: the node's status only while its RPC answered
 * recently; otherwise that it does not answer, with the age of its last answer.
 */
export function nodeBadge(node: QuarnNodeStatus, now: number): { value: string; tone: string; stale: boolean; age: string | null } {
  const answered = node.rpcAnsweredAt ?? null;
  const age = answered != null ? ageText(now - answered) : null;
  if (node.started && node.polledAt != null && (answered == null || now - answered > NODE_STALE_MS))
    return { value: "NO ANSWER", tone: "error", stale: true, age };
  const tone = node.status === "STABLE" ? "success" : node.status === "INSYNC" ? "warning" : "error";
  return { value: node.status ?? "", tone, stale: false, age };
}

/**
 * A status badge: a button that opens its card on hover, focus and click
 * (Escape closes it); the card is placed above the badge and kept inside the
 * window.
 */
function Badge({ name, value, tone, pulse, rows }: { name: string; value: string; tone: string; pulse?: boolean; rows: [string, ReactNode][] }) {
  const [hover, setHover] = useState(false);
  const [focus, setFocus] = useState(false);
  const [pinned, setPinned] = useState(false);
  const open = hover || focus || pinned;
  const btn = useRef<HTMLButtonElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  const id = `badge-card-${name.toLowerCase()}`;
  useLayoutEffect(() => {
    if (!open || !btn.current || !card.current) return setPos(null);
    const b = btn.current.getBoundingClientRect(), c = card.current.getBoundingClientRect();
    const margin = 8;
    const left = Math.max(margin, Math.min(b.left, window.innerWidth - c.width - margin));
    const above = b.top - c.height - 6;
    const top = above >= margin ? above : Math.max(margin, Math.min(b.bottom + 6, window.innerHeight - c.height - margin));
    setPos({ left, top });
  }, [open, rows.length, value]);
  return (
    <span style={{ position: "relative" }} onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
      <button
        ref={btn}
        type="button"
        className={`badge tone-${tone}`}
        aria-expanded={open}
        aria-controls={id}
        onFocus={() => setFocus(true)}
        onBlur={() => (setFocus(false), setPinned(false))}
        onClick={() => setPinned(!pinned)}
        onKeyDown={(e) => e.key === "Escape" && (setPinned(false), setFocus(false), setHover(false))}
      >
        {pulse && <span className="dot pulse" />} {name}: {value}
      </button>
      {open && (
        <div
          ref={card}
          id={id}
          role="group"
          aria-label={`${name} details`}
          className="menu badge-card"
          data-testid={id}
          style={{ position: "fixed", left: pos?.left ?? 0, top: pos?.top ?? 0, visibility: pos ? "visible" : "hidden" }}
        >
          {rows.map(([k, v]) => (
            <span key={k} className="row">
              <strong>{k}</strong> {v}
            </span>
          ))}
        </div>
      )}
    </span>
  );
}

export function StatusBadges() {
  const { node, media } = useNodeStatus();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 5000);
    return () => clearInterval(t);
  }, []);
  if (!node?.supported) return null;
  const shown = nodeBadge(node, Math.max(now, Date.now()));
  const nodeRows: [string, ReactNode][] = [
    ["State", <span title={`State ${node.state ?? "unknown"}`} data-testid="node-state">{nodeStateName(node.state)}</span>],
    ["RPC Port", `:${node.rpcPort}`],
    ["Node ID", node.nodeId || "—"],
    ["Host ID", <>{node.hostId || "—"} {node.hostIdActive && <span className="badge">ACTIVE</span>}</>],
  ];
  if (node.polledAt != null) nodeRows.push(["Last answer", shown.age ?? "none yet"]);
  if (shown.stale) nodeRows.push(["Status", <ErrorText as="span">Stale: the node's RPC gives no answer; the status above is its last known one</ErrorText>]);
  if (node.waitingFor) nodeRows.push(["Waiting for", <span data-testid="node-waiting">{node.waitingFor}</span>]);
  if (node.lastError) nodeRows.push(["Error", <ErrorText as="span">{node.lastError}</ErrorText>]);
  const m = media;
  const notInstalled = m?.installed === false;
  const mediaRows: [string, ReactNode][] = [
    ["Boot Addr", m?.bootAddr ?? "—"],
    ["RPC Port", m?.rpcPort ? `:${m.rpcPort}` : "—"],
    ["Root Dir", m?.rootDir ?? "—"],
  ];
  if (notInstalled) mediaRows.push(["Library", <ErrorText as="span">The media server is not installed with this launcher</ErrorText>]);
  if (m?.waitingFor && !notInstalled && !m.lastError && !m.started) mediaRows.push(["Waiting for", <span data-testid="media-waiting">{m.waitingFor}</span>]);
  if (m?.lastError) mediaRows.push(["Error", <ErrorText as="span">{m.lastError}</ErrorText>]);
  const mediaValue = notInstalled ? "NOT INSTALLED" : m?.lastError ? "ERROR" : m?.started ? "ON" : "WAITING";
  const mediaTone = notInstalled || m?.lastError ? "error" : m?.started ? "success" : "muted";
  return (
    <div className="row" data-testid="status-badges">
      <Badge name="Chain" value={shown.value} tone={shown.tone} pulse={!shown.stale && node.status === "STABLE"} rows={nodeRows} />
      <Badge name="Media" value={mediaValue} tone={mediaTone} pulse={!notInstalled && !m?.lastError && !!m?.started} rows={mediaRows} />
    </div>
  );
}
