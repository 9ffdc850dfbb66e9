// Where the session token is kept: local storage in desktop mode, the cookie
// "sessionToken" in a browser.
import { isDesktop } from "../../shared/native/bridge";
import { readText, removeKey, writeText } from "../../shared/lib/storage";

const isIp = (host: string) => /^\d{1,3}(\.\d{1,3}){3}$/.test(host) || host.includes(":");

/**
 * Domain attribute for the cookie: a dot and the host without its first label.
 * None for localhost, IP addresses, single-label hosts and two-label hosts
 * (whose parent would be a bare top-level name that browsers refuse).
 */
export function cookieDomain(host: string): string | null {
  if (host === "localhost" || isIp(host)) return null;
  const labels = host.split(".");
  if (labels.length <= 2) return null;
  return "." + labels.slice(1).join(".");
}

/** Every parent domain of the host, each with a leading dot, for clearing the cookie. */
export function parentDomains(host: string): string[] {
  if (host === "localhost" || isIp(host)) return [];
  const labels = host.split(".");
  const out: string[] = [];
  for (let i = 1; i <= labels.length - 2; i++) out.push("." + labels.slice(i).join("."));
  return out;
}

export function sessionCookie(token: string, host: string, https: boolean): string {
  const domain = cookieDomain(host);
  return (
    `sessionToken=${encodeURIComponent(token)}; Path=/; Max-Age=2592000; SameSite=Lax` +
    (domain ? `; Domain=${domain}` : "") +
    (https ? "; Secure" : "")
  );
}

export function readCookieToken(cookies = document.cookie): string | null {
  for (const part of cookies.split(";")) {
    const i = part.indexOf("=");
    if (i > 0 && part.slice(0, i).trim() === "sessionToken") {
      const v = decodeURIComponent(part.slice(i + 1).trim());
      return v || null;
    }
  }
  return null;
}

export function storeToken(token: string): void {
  document.cookie = sessionCookie(token, location.hostname, location.protocol === "https:");
  if (isDesktop()) writeText("orx_session_token", token);
}

export function readToken(): string | null {
  return isDesktop() ? readText("orx_session_token") : readCookieToken();
}

export function clearToken(): void {
  removeKey("orx_session_token");
  const expire = "sessionToken=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; SameSite=Lax";
  document.cookie = expire;
  for (const d of parentDomains(location.hostname)) document.cookie = `${expire}; Domain=${d}`;
  window.dispatchEvent(new Event("ormix-auth-changed"));
}
