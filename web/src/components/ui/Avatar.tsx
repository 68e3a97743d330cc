import { useState } from "react";
import { avatarURL, type AvatarKind } from "../../lib/avatar";

interface Props {
  kind: AvatarKind;
  id: number | null | undefined;
  path?: string | null;
  size: number;
  name: string; // gives the fallback letter
  background?: string; // the fallback's colour
}

// An avatar image loaded from the server, or the first letter of the name when there is no
// address or the image fails to load.
export function Avatar({ kind, id, path, size, name, background }: Props) {
  const url = avatarURL(kind, id, path, size);
  const [failed, setFailed] = useState<string | null>(null);
  const letter = (name.trim()[0] ?? "?").toUpperCase();
  return (
    <span className="avatar" style={{ width: size, height: size, fontSize: size * 0.45, background }} aria-hidden="true">
      {url && failed !== url ? (
        <img src={url} width={size} height={size} alt="" onError={() => setFailed(url)} />
      ) : (
        letter
      )}
    </span>
  );
}
