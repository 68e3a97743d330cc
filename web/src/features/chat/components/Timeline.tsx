import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { BrandIcon } from "../../../components/ui/BrandIcon";
import { useSelect } from "../../../lib/small-store";
import { viewKey } from "../messages/message";
import { Chunker } from "../timeline-chunks";
import { timelineItems, type TimelineItem } from "../timeline-items";
import type { ChatPort } from "../view/port";
import type { ScrollController } from "../view/scroll-controller";
import { LiveTurn } from "./LiveTurn";
import { MessageBubble } from "./MessageBubble";
import { useTimelineEnv } from "./timeline-context";
import { ToolBlock } from "./ToolBlock";
import { TurnAnnouncer } from "./TurnAnnouncer";

const Item = memo(function Item({ item }: { item: TimelineItem }) {
  switch (item.kind) {
    case "tools":
      return <ToolBlock title={item.title} entries={item.entries} />;
    case "divider":
      return (
        <div className="divider" role="separator">
          <span>{item.text}</span>
        </div>
      );
    default:
      return <MessageBubble m={item.message} schedule={item.kind === "schedule"} />;
  }
}, (a, b) => a.item.message === b.item.message && a.item.kind === b.item.kind);

// Stable across a local copy's confirmation: the bubble stays, nothing of it is drawn again.
const itemKey = (i: TimelineItem) => viewKey(i.message);

export const HISTORY_TITLE =
  "История сообщений: стрелки вверх и вниз, PageUp, PageDown, Home и End листают её; PageUp и PageDown — и из поля ввода; Ctrl+L — к полю ввода";

// Items per chunk: small enough that the chunks in view are cheap to draw, large enough that
// the browser has few of them to check against the view on every frame.
export const CHUNK_SIZE = 25;
// A chunk ends once its messages hold this many characters (a very long reply goes alone).
export const CHUNK_CHARS = 64 * 1024;

const sameItems = (a: TimelineItem[], b: TimelineItem[]) =>
  a.length === b.length && a.every((x, i) => x.message === b[i].message && x.kind === b[i].kind);

// A run of items the browser skips while it is out of view (content-visibility). It is drawn in
// full for its first frames, so that the size the browser remembers for it is its real one: a
// skipped chunk then takes exactly the room it takes when drawn, and the view does not jump
// when it comes back into view.
const ItemChunk = memo(
  function ItemChunk({ items }: { items: TimelineItem[] }) {
    const [drawn, setDrawn] = useState(false);
    useEffect(() => {
      let id = requestAnimationFrame(() => (id = requestAnimationFrame(() => setDrawn(true))));
      return () => cancelAnimationFrame(id);
    }, []);
    return (
      <div className={drawn ? "timeline-chunk is-drawn" : "timeline-chunk"}>
        {items.map((i) => (
          <Item key={itemKey(i)} item={i} />
        ))}
      </div>
    );
  },
  (a, b) => sameItems(a.items, b.items),
);

// The message list: keyed by message, each item memoised, so that only what changed redraws.
const Messages = memo(function Messages({ store, scroll }: { store: ChatPort; scroll: ScrollController }) {
  const sorted = useSelect(store, (s) => s.sortedMessages);
  const askId = useSelect(store, (s) => s.pendingAsk?.call_id ?? null);
  const chunker = useMemo(() => new Chunker<TimelineItem>(CHUNK_SIZE, itemKey, (i) => (i.message.content ?? "").length, CHUNK_CHARS), [store]);
  const chunks = useMemo(() => chunker.split(timelineItems(sorted, askId)), [chunker, sorted, askId]);
  useLayoutEffect(() => {
    scroll.afterRender();
    scroll.contentChanged();
  }, [chunks, scroll]);
  return (
    <>
      {chunks.map((c) => (
        <ItemChunk key={c.id} items={c.items} />
      ))}
    </>
  );
});

export function Timeline({ store, scroll }: { store: ChatPort; scroll: ScrollController }) {
  const { view } = useTimelineEnv();
  const historyLoading = useSelect(view, (s) => s.historyLoading);
  const loadingMore = useSelect(view, (s) => s.loadingMore);
  const empty = useSelect(store, (s) => s.messages.length === 0 && !s.agentBusy && !s.pendingAsk);
  const boxRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const [sticking, setSticking] = useState(true);

  useEffect(() => {
    scroll.attach(boxRef.current);
    const unsubscribe = store.subscribe(() => scroll.contentChanged());
    const resize = new ResizeObserver(() => scroll.contentChanged());
    if (boxRef.current) resize.observe(boxRef.current);
    if (contentRef.current) resize.observe(contentRef.current);
    scroll.onStickChange = setSticking;
    return () => {
      unsubscribe();
      resize.disconnect();
      scroll.onStickChange = null;
      scroll.attach(null);
    };
  }, [store, scroll]);

  return (
    <div className="timeline-wrap">
      <div
        ref={boxRef}
        className="timeline"
        role="region"
        aria-label="История сообщений"
        title={HISTORY_TITLE}
        onScroll={() => scroll.onScroll()}
        onKeyDown={(e) => {
          // Keys of the history itself; those of a message's toolbar or a link stay theirs.
          if (e.target !== e.currentTarget || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
          if (scroll.key(e.key)) e.preventDefault();
        }}
        tabIndex={0}
      >
        <div ref={contentRef} className="timeline-content">
          {loadingMore && <div className="timeline-note">Загрузка...</div>}
          {empty &&
            (historyLoading ? (
              <div className="timeline-empty">Загрузка истории…</div>
            ) : (
              <div className="timeline-empty">
                <BrandIcon size={56} />
                <p className="empty-title">Начните диалог с агентом</p>
                <p className="muted">Введите сообщение в поле ниже</p>
              </div>
            ))}
          <Messages store={store} scroll={scroll} />
          <LiveTurn store={store} />
        </div>
      </div>
      <TurnAnnouncer store={store} />
      {!sticking && (
        <button type="button" className="jump-new" onClick={() => scroll.toBottom()}>
          ↓ Новые сообщения
        </button>
      )}
    </div>
  );
}
