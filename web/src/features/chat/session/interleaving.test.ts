// Random interleavings of sends, server frames, lost frames and messages, sockets dropped in the
// middle of a send, REST mode and history pages that arrive late: every message the user sent
// ends stored once or shown undelivered, never silently missing and never twice, and after
// destroy nothing changes any more.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../messages/message";
import { flush, harness, serverMessage, type Harness } from "./testkit";

function rng(seed: number) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The server side: stores messages, runs one turn at a time, and sends its frames to the open
// socket (frames sent while no socket is open are lost, as they are on a real server).
class Model {
  history: ChatMessage[] = [];
  inbox: { content: string; temp: string }[] = [];
  turn: { frames: Record<string, unknown>[] } | null = null;
  replies = 0;
  pages: (() => void)[] = []; // history answers not delivered yet

  constructor(private readonly h: Harness) {}

  private emit(frame: Record<string, unknown>): void {
    const s = this.h.sockets[this.h.sockets.length - 1];
    if (s && s.readyState === 1) s.frame(frame);
  }

  private store(role: string, content: string, temp = ""): ChatMessage {
    const m = serverMessage(this.history.length + 1, role, content, temp ? { client_temp_id: temp } : {});
    this.history.push(m);
    return m;
  }

  // A message reaches the server; a busy agent refuses it.
  receive(content: string, temp: string): boolean {
    if (this.turn !== null || this.inbox.length > 0) {
      if (temp) this.emit({ event: "error", client_temp_id: temp, status: "rejected", text: "busy" });
      return false;
    }
    this.inbox.push({ content, temp });
    return true;
  }

  // One step of the server's work.
  step(): void {
    if (this.turn === null && this.inbox.length > 0) {
      const { content, temp } = this.inbox.shift()!;
      const saved = this.store("user", content, temp);
      const turnId = `turn-${saved.id}`;
      const reply = `r${this.replies++}`;
      this.emit({ event: "message_persisted", turn_id: turnId, role: "user", message_id: saved.id, client_temp_id: temp, text: content });
      this.turn = {
        frames: [
          { event: "thinking", turn_id: turnId, agent_name: "Мира" },
          { event: "delta", turn_id: turnId, text: reply.slice(0, 1) },
          { event: "delta", turn_id: turnId, text: reply.slice(1) },
          { event: "stream_end", turn_id: turnId, text: reply },
          { event: "__store", turn_id: turnId, text: reply },
          { event: "turn_end", turn_id: turnId, tokens_used: 1, tokens_max: 10 },
        ],
      };
      return;
    }
    if (this.turn === null) return;
    const frame = this.turn.frames.shift()!;
    if (frame.event === "__store") {
      const m = this.store("assistant", frame.text as string);
      this.emit({ event: "message_persisted", turn_id: frame.turn_id, role: "assistant", message_id: m.id, text: m.content });
    } else {
      this.emit(frame);
    }
    if (this.turn.frames.length === 0) this.turn = null;
  }

  // History: the page as it is when asked for, delivered when the test says so.
  agentMessages = (_a: number, opts: { limit: number }): Promise<unknown> => {
    const page = this.history.slice(-opts.limit).map((m) => ({ ...m }));
    return new Promise((resolve) => this.pages.push(() => resolve(page)));
  };

  releasePage(pick: number): void {
    if (this.pages.length === 0) return;
    const [release] = this.pages.splice(Math.floor(pick * this.pages.length), 1);
    release();
  }
}

let h: Harness;
afterEach(() => {
  h?.store.destroy();
  vi.restoreAllMocks();
});

describe("random interleavings", () => {
  it.each(Array.from({ length: 25 }, (_, i) => i + 1))("seed %i", async (seed) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const rand = rng(seed);
    h = harness();
    const model = new Model(h);
    h.server.agentMessages = model.agentMessages;
    h.server.restAnswer = async (content) => {
      if (content.trim() === "/stop") return { stop_status: "already_idle" };
      if (!model.receive(content, "")) throw new Error("409");
      return { chat_id: "c" };
    };
    const sent: string[] = []; // texts the store accepted or kept as undelivered copies
    const seen = new Set<number>(); // server ids that reached the list
    let logical = 0;
    let handled = 0; // socket frames the server has read, per socket
    let lastSocket: unknown = null;

    void h.store.connectWS();
    for (let step = 0; step < 200; step++) {
      // Outages come and go: while one lasts, every new socket fails.
      if (rand() < 0.04) h.refuse.value = !h.refuse.value;
      const r = rand();
      const sock = h.socket();
      if (sock !== lastSocket) {
        lastSocket = sock;
        handled = 0;
      }
      if (r < 0.07 && logical < 30) {
        const text = `m${logical++}`;
        const viaSocket = h.store.isWsOpen();
        const ok = viaSocket ? h.store.sendMessage(text) : h.store.getState().restMode ? await h.store.sendREST(text) : false;
        if (ok || h.store.getState().messages.some((m) => m.content === text)) sent.push(text);
      } else if (r < 0.45) {
        model.step();
      } else if (r < 0.55) {
        model.releasePage(rand());
      } else if (r < 0.62 && sock?.readyState === 1) {
        sock.fail();
      } else if (r < 0.72 && sock?.readyState === 0) {
        if (rand() < 0.8) sock.open();
        else sock.fail();
      } else {
        await h.clock.advance(Math.floor(rand() * (rand() < 0.3 ? 40_000 : 3_000)));
      }
      // The server reads what the store sent over the socket; now and then a message is lost on
      // the way, or the socket dies before or after the server read it.
      if (sock) {
        for (const f of sock.sent.slice(handled)) {
          const fate = rand();
          if (fate < 0.05 && sock.readyState === 1) sock.fail();
          if (f.type === "message" && fate >= 0.1) model.receive(f.content as string, f.client_temp_id as string);
          if (fate > 0.95 && sock.readyState === 1) sock.fail();
        }
        handled = sock.sent.length;
      }
      await flush();

      const list = h.store.getState().messages;
      const ids = list.filter((m) => m.id > 0).map((m) => m.id);
      expect(new Set(ids).size, "every server id once").toBe(ids.length);
      for (const id of seen) expect(ids, `server id ${id} kept`).toContain(id);
      ids.forEach((id) => seen.add(id));
      for (const text of sent) expect(list.filter((m) => m.content === text).length, `${text} once`).toBe(1);
    }

    h.refuse.value = false;
    // Quiet down: the server finishes, every page arrives, a socket is open, the history comes.
    for (let i = 0; i < 50; i++) model.step();
    while (model.pages.length > 0) model.releasePage(0);
    await flush();
    h.store.setAgent(7, "Мира");
    void h.store.connectWS();
    await flush();
    h.socket().open();
    const final = h.store.fetchAndMerge();
    while (model.pages.length > 0) model.releasePage(0);
    await final;
    await flush();
    // Long enough for every send that nothing named to be checked against the history.
    for (let i = 0; i < 8; i++) {
      for (let k = 0; k < 10; k++) model.step();
      await h.clock.advance(10_000);
      while (model.pages.length > 0) model.releasePage(0);
      await flush();
    }
    const list = h.store.getState().messages;
    for (const m of model.history) {
      expect(list.filter((x) => x.content === m.content).length, `${m.content} once at the end`).toBe(1);
    }
    for (const text of sent) {
      const shown = list.filter((m) => m.content === text);
      const stored = model.history.filter((m) => m.role === "user" && m.content === text).length;
      expect(shown.length, `${text} kept`).toBe(1);
      expect(stored, `${text} stored at most once`).toBeLessThanOrEqual(1);
      expect(!!shown[0].delivery_failed, `${text}: stored ${stored}, shown undelivered ${!!shown[0].delivery_failed}`).toBe(stored === 0);
    }

    // After destroy nothing changes, whatever still arrives.
    const changes = vi.fn();
    h.store.subscribe(changes);
    const sock = h.socket();
    void h.store.fetchAndMerge();
    h.store.destroy();
    const frozen = h.store.getState();
    for (let i = 0; i < 30; i++) {
      model.step();
      model.releasePage(rand());
      sock.frame({ event: "delta", text: "late" });
      await h.clock.advance(10_000);
    }
    await h.store.sendREST("late");
    expect(h.store.sendMessage("late")).toBe(false);
    expect(changes).not.toHaveBeenCalled();
    expect(h.store.getState()).toBe(frozen);
    expect(h.clock.pending()).toBe(0);
  });
});
