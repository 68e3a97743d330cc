import { useEffect, useSyncExternalStore } from "react";
import { Notifications } from "../components/ui/Notifications";
import type { UpdateController } from "../features/update/controller";
import { ConnectScreen } from "./ConnectScreen";
import { RootContext, useRoot } from "./context";
import type { RootStore } from "./root-store";
import { Workspace } from "./Workspace";

function RootView({ update }: { update: UpdateController }) {
  const [state, store] = useRoot();
  useEffect(() => store.start(), [store]);
  const badge = useSyncExternalStore(update.subscribe, () => update.badgeVersion);
  return state.session?.state === "connected" ? <Workspace badgeVersion={badge} update={update} /> : <ConnectScreen />;
}

export function Root({ store, update }: { store: RootStore; update: UpdateController }) {
  return (
    <RootContext.Provider value={store}>
      <RootView update={update} />
      <Notifications />
    </RootContext.Provider>
  );
}
