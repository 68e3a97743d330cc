import { createContext, useContext, useSyncExternalStore } from "react";
import type { RootState, RootStore } from "./root-store";

export const RootContext = createContext<RootStore | null>(null);

export function useRoot(): [RootState, RootStore] {
  const store = useContext(RootContext);
  if (!store) throw new Error("root store missing");
  const state = useSyncExternalStore(store.subscribe, store.getState);
  return [state, store];
}
