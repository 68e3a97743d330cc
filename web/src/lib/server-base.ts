// The two page-wide addresses of the connected server: the chat server base (the server URL
// as the session reports it, for the chat socket) and the avatar base (without trailing
// slashes). Both are empty while not connected.
let chatBase = "";
let avatarBase = "";

export function setServerBases(serverURL: string): void {
  chatBase = serverURL;
  avatarBase = serverURL.replace(/\/+$/, "");
}

export function clearServerBases(): void {
  chatBase = "";
  avatarBase = "";
}

export const chatServerBase = (): string => chatBase;
export const avatarServerBase = (): string => avatarBase;
