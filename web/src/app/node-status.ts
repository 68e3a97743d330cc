// The device status label of the top bar. Only the four states the host reports have one; any
// other value (including names that every object carries, like "constructor") shows none.
export interface NodeStatusLabel {
  text: string;
  dot: "dot-green" | "dot-grey" | "dot-red";
}

const LABELS = new Map<string, NodeStatusLabel>([
  ["online", { text: "устройство подключено", dot: "dot-green" }],
  ["connecting", { text: "устройство подключается…", dot: "dot-grey" }],
  ["offline", { text: "устройство офлайн", dot: "dot-grey" }],
  ["error", { text: "устройство: ошибка", dot: "dot-red" }],
]);

export const nodeStatusLabel = (status: string): NodeStatusLabel | undefined => LABELS.get(status);
