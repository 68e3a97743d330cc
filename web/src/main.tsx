import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { Root } from "./app/Root";
import { RootStore } from "./app/root-store";
import { api } from "./lib/api/operations";
import { setRequestAdapter } from "./lib/api/client";
import { appBridge } from "./lib/bridge/app";
import { detectTransport } from "./lib/bridge/transport";
import { UpdateController } from "./features/update/controller";
import "./styles.css";

const transport = detectTransport(window);
const app = transport ? appBridge(transport) : null;
const update = new UpdateController({ app });
const store = new RootStore({
  app,
  update,
  registerAdapter: setRequestAdapter,
  loadProfile: () => api.profile.get(),
});

// The first view is drawn before this script ends, and its effects (the first Status call
// among them) run with it: they need not wait for a task of React's scheduler, and the host
// answers while the page paints.
const root = createRoot(document.getElementById("app")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <Root store={store} update={update} />
    </StrictMode>,
  ),
);
