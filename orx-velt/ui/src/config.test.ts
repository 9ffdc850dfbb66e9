import { describe, expect, it } from "vitest";
import { configFromEnv, nativeHttpScope } from "./config";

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
