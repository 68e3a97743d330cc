import { useEffect, useRef, useState } from "react";
import { renderMarkdown } from "../../../components/markdown/render";
import { useSelect } from "../../../lib/small-store";
import type { ChatMessage } from "../messages/message";
import { timelineItems } from "../timeline-items";
import type { ChatPort } from "../view/port";

// The reply a finished turn ends with: the last agent's message the timeline shows after the
// user's last one, or null while there is none yet.
export function finishedReply(sorted: ChatMessage[], askId: string | null): ChatMessage | null {
  const items = timelineItems(sorted, askId);
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i];
    if (item.kind !== "bubble" && item.kind !== "schedule") continue;
    if (item.message.role === "user") return null;
    if (item.message.role === "assistant") return item.message;
  }
  return null;
}

// The most of a reply that is said: a longer one is read in the history, and rendering it
// twice at the end of its turn would cost what its own bubble costs.
export const SPOKEN_LIMIT = 20_000;

// A Markdown text as a screen reader should say it: the rendered text, blanks joined; a text
// over SPOKEN_LIMIT characters is said up to there, with "…".
export function spokenText(markdown: string): string {
  let source = markdown;
  let cut = false;
  if (source.length > SPOKEN_LIMIT) {
    const end = /[\uD800-\uDBFF]/.test(source[SPOKEN_LIMIT - 1]) ? SPOKEN_LIMIT - 1 : SPOKEN_LIMIT;
    source = source.slice(0, end);
    cut = true;
  }
  const t = document.createElement("template");
  t.innerHTML = renderMarkdown(source, true); // sanitised; an inert template loads nothing
  const said = (t.content.textContent ?? "").replace(/\s+/g, " ").trim();
  return cut ? `${said}…` : said;
}

interface Said {
  key: string;
  text: string;
}

// The conversation for a screen reader, once per turn: the agent's finished reply (not the
// streamed deltas) or its question goes into one polite live region, each as a new paragraph,
// so that the same words twice are said twice. A turn that runs when the view opens is said
// when it ends; the history already there is not.
export function TurnAnnouncer({ store }: { store: ChatPort }) {
  const busy = useSelect(store, (s) => s.agentBusy);
  const sorted = useSelect(store, (s) => s.sortedMessages);
  const ask = useSelect(store, (s) => s.pendingAsk);
  const armed = useRef(busy);
  const askSaid = useRef<string | null>(null);
  const [said, setSaid] = useState<Said | null>(null);

  useEffect(() => {
    if (busy) {
      armed.current = true;
      return;
    }
    if (ask && ask.call_id !== askSaid.current) {
      askSaid.current = ask.call_id;
      armed.current = false;
      setSaid({ key: `ask:${ask.call_id}`, text: spokenText(ask.question) });
      return;
    }
    if (!armed.current) return;
    const reply = finishedReply(sorted, ask?.call_id ?? null);
    if (!reply) return; // the reply comes later (over HTTP, or with the merge)
    armed.current = false;
    setSaid({ key: `m:${reply.id}:${reply.client_temp_id ?? ""}`, text: spokenText(reply.content) });
  }, [busy, sorted, ask]);

  return (
    <div className="sr-only turn-said" aria-live="polite">
      {said && <p key={said.key}>{said.text}</p>}
    </div>
  );
}
