// Tests of the deployment settings: the native HTTP scope, legal page
// origins, the update endpoint and the missing-address hint.
import { describe, expect, it } from "vitest";
import { configFromEnv, legalPageOrigins, nativeHttpScope, serviceSettingsHint } from "./config";

describe("native HTTP scope of a deployment", () => {
  it("takes the https origins of the auth base and the backend addresses, ports kept, once each", () => {
    const c = configFromEnv({
      VITE_ORX_AUTH_BASE: "https://actions.example.test:8443/auth/",
      VITE_ORX_API_URL: "https://api.example.test/api",
      VITE_ORX_BACKEND_URL: "https://api.example.test/backend",
    });
    expect(c.authBase).toBe("https://actions.example.test:8443/auth");
    expect(nativeHttpScope(c)).toEqual(["https://actions.example.test:8443/**", "https://api.example.test/**"]);
  });
  it("leaves out what the desktop client may not reach: plain http, unset or malformed addresses, user parts", () => {
    expect(nativeHttpScope({ authBase: "http://127.0.0.1:3000/auth", apiUrl: "", backendUrl: "not a url" })).toEqual([]);
    expect(nativeHttpScope({ authBase: "https://u:p@a.test/x", apiUrl: "https://b.test:443/api", backendUrl: "wss://c.test" })).toEqual(["https://b.test/**"]);
    expect(nativeHttpScope(configFromEnv({}))).toEqual([]);
  });
});

describe("legal page origins of a deployment", () => {
  it.each([
    ["https://auth.example.test/en/", ["https://auth.example.test"]],
    ["https://auth.example.test:8443", ["https://auth.example.test:8443"]],
    ["http://auth.example.test", []],
    ["https://u:p@auth.example.test", []],
    ["", []],
    ["not a url", []],
  ])("%s gives %j", (authSiteUrl, want) => {
    expect(legalPageOrigins({ authSiteUrl })).toEqual(want);
  });
  it("the built-in auth site is allowed by default", () => {
    expect(legalPageOrigins(configFromEnv({}))).toEqual(["https://auth.ormix.io"]);
  });
});

describe("the update endpoint of a deployment", () => {
  it("is the build's VITE_ORX_UPDATER_URL, and none is built in", () => {
    expect(configFromEnv({}).updaterUrl).toBe("");
    const u = "https://updates.example.test/launcher/{{target}}/{{arch}}/{{current_version}}";
    expect(configFromEnv({ VITE_ORX_UPDATER_URL: u }).updaterUrl).toBe(u);
  });
});

describe("where a missing service address is set", () => {
  it("names the desktop program's settings file when the host tells it, else the build variables", () => {
    expect(serviceSettingsHint({ settingsFile: "/home/u/.config/com.ormix.launcher/settings.json" })).toContain(
      "/home/u/.config/com.ormix.launcher/settings.json",
    );
    expect(serviceSettingsHint({})).toContain("VITE_ORX_BACKEND_URL");
  });
});
