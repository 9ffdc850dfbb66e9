// The UI's entry: the backend client, the session's access token source,
// deep links in the desktop program, and the App.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./shared/i18n";
import "./styles.css";
import { config } from "./shared/config";
import { HttpBackendClient } from "./shared/backend/client";
import { BackendProvider } from "./shared/backend/react";
import { installAccessTokenSource, startDeepLinks } from "./features/auth/session";
import { isDesktop } from "./shared/native/bridge";
import { useModalStore } from "./shared/stores/modal";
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
