// What the screens say when the service cannot be reached. While live
// queries have no value yet, a screen shows its placeholders; once the
// service has given no answer for a bounded wait and some of them (or the
// session start-up) still wait, the main area says that the service cannot
// be reached, with a retry, instead of placeholders that never fill. The
// screens stay mounted behind it and keep asking, so the page recovers by
// itself when the service answers again. A failed or refused access-token
// exchange that lasts as long is shown too (the library says it at once).
import { useEffect, useState, type ReactNode } from "react";
import { config, NO_SERVICE, serviceSettingsHintParts } from "../config";
import { useBackend } from "../backend/react";
import { retryService } from "../../features/auth/session";
import { useServiceStore } from "../stores/service";
import { Icon } from "./icons";

/** How long calls may go unanswered before the screens say so. */
export const serviceWaitMs = (): number => (config as { serviceWaitMs?: number }).serviceWaitMs ?? 8000;

export function ServiceGate({ children }: { children: ReactNode }) {
  const client = useBackend();
  const [health, setHealth] = useState(() => client.health());
  useEffect(() => {
    setHealth(client.health());
    return client.onHealth(setHealth);
  }, [client]);
  const session = useServiceStore((s) => s.session);
  const access = useServiceStore((s) => s.access);
  const [now, setNow] = useState(() => Date.now());
  const wait = serviceWaitMs();
  const since = Math.min(health.unreachableSince ?? Infinity, session?.since ?? Infinity);
  const accessSince = access?.since ?? Infinity;
  useEffect(() => {
    // Re-render when the next of the two waits runs out.
    const left = [since, accessSince].map((t) => t + wait - Date.now()).filter((l) => l > 0 && Number.isFinite(l));
    if (left.length === 0) return;
    const t = setTimeout(() => setNow(Date.now()), Math.min(...left) + 10);
    return () => clearTimeout(t);
  }, [since, accessSince, wait, now]);
  const at = Math.max(now, Date.now());
  const overdue = since !== Infinity && at - since >= wait;
  const accessOverdue = access !== null && at - access.since >= wait;
  // Without a service address nothing will ever answer: the screens that
  // wait for the service say so at once, with where the address is set.
  const unset = !config.backendUrl;
  const blocking = unset
    ? health.waiting > 0 || session !== null
    : overdue && (session !== null || (health.unreachableSince !== null && health.waiting > 0));
  const detail = health.error ?? session?.text ?? "";
  const retry = () => retryService(client);
  return (
    <>
      {accessOverdue && (
        <div className="service-banner row" role="alert" data-testid="access-problem">
          <Icon name="alert" /> <span>{access.text}</span>
          <button onClick={retry}>Retry</button>
        </div>
      )}
      {unset ? (
        blocking ? (
          <div className="service-notice col" role="alert" data-testid="no-service">
            <Icon name="alert" size="2rem" />
            <h2>{NO_SERVICE}</h2>
            <p>This launcher has no address for the service, so games, sign-in and your account cannot be loaded.</p>
            <p><SettingsHint /></p>
          </div>
        ) : (
          <div className="service-banner row" role="status" data-testid="no-service-banner">
            <Icon name="alert" /> <span>{NO_SERVICE}. <SettingsHint /></span>
          </div>
        )
      ) : blocking ? (
        <div className="service-notice col" role="alert" data-testid="service-unreachable">
          <Icon name="alert" size="2rem" />
          <h2>The service cannot be reached</h2>
          <p>
            This page's data{session ? " and your session" : ""} could not be loaded. The launcher keeps trying and carries on by
            itself as soon as the service answers again.
          </p>
          {detail && <small className="muted">{detail}</small>}
          <button className="primary" onClick={retry}>Retry</button>
        </div>
      ) : (
        overdue && (
          <div className="service-banner row" role="status" data-testid="service-banner">
            <Icon name="alert" /> <span>The service cannot be reached; showing what was loaded before.</span>
            <button onClick={retry}>Retry</button>
          </div>
        )
      )}
      <div hidden={blocking}>{children}</div>
    </>
  );
}

/** Where the missing service addresses are set; the settings file's path wraps inside its card. */
export function SettingsHint() {
  const { before, file, after } = serviceSettingsHintParts();
  return (
    <>
      {before}
      {file && <code className="settings-path" data-testid="settings-path">{file}</code>}
      {after}
    </>
  );
}
