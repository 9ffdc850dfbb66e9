import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./i18n";
import "./styles.css";
import { config } from "./config";
import { HttpBackendClient } from "./backend/client";
import { BackendProvider } from "./backend/react";
import { installAccessTokenSource, startDeepLinks } from "./auth/session";
import { isDesktop } from "./native/bridge";
import { useModalStore } from "./stores/modal";
import { App } from "./App";

window.addEventListener("popstate", () => useModalStore.getState().close());
if (isDesktop()) startDeepLinks().catch((e) => console.warn("[deeplink] listener failed:", e));

const client = new HttpBackendClient(config.backendUrl, config.backendPollMs);
installAccessTokenSource(client);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BackendProvider client={client}>
      <App />
    </BackendProvider>
  </StrictMode>,
);
