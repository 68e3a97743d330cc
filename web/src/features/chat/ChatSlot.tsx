import { BrandIcon } from "../../components/ui/BrandIcon";

export interface ChatViewProps {
  lostSignInText: string;
  draftScope: string;
  openServerPage: (path: string) => void;
}

// The place of the chat view in the workspace; the conversation itself is built on the
// session, timeline and composer of the chat feature.
export function ChatSlot({ draftScope }: ChatViewProps) {
  return (
    <section className="chat-slot" data-draft-scope={draftScope} aria-label="Чат">
      <BrandIcon size={56} />
    </section>
  );
}
