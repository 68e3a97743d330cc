import { StrictMode } from "react";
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

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <Root store={store} update={update} />
  </StrictMode>,
);
