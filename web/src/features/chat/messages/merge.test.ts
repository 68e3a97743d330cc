import { afterEach, describe, expect, it, vi } from "vitest";
import { chatMerge } from "./merge";
import { normalizeMessage, parseAttachments, viewKey, withServerId, type ChatMessage } from "./message";
import { oldestServerId, sortedMessages } from "./order";

function msg(id: number, role: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    agent_id: 1,
    channel: "chat",
    user_id: 0,
    role,
    content,
    tool_calls: null,
    tool_call_id: null,
    tool_name: null,
    reasoning: null,
    created_at: "2026-01-01T00:00:00Z",
    attachments: null,
    ...extra,
  };
}

const brief = (list: ChatMessage[]) =>
  list.map((m) => `${m.id}:${m.content}${m.turn_failed ? "!" : ""}${m.error_detail ? `(${m.error_detail})` : ""}`);

afterEach(() => vi.restoreAllMocks());

describe("chatMerge", () => {
  const cases: { name: string; local: ChatMessage[]; batch: ChatMessage[]; want: string[] }[] = [
    {
      name: "same client_temp_id: one message, the server's, at the local copy's place",
      local: [msg(5, "assistant", "a"), msg(-1, "user", "hi", { client_temp_id: "tmp_x" }), msg(-2, "user", "later")],
      batch: [msg(6, "user", "hi", { client_temp_id: "tmp_x" }), msg(7, "assistant", "reply")],
      want: ["5:a", "6:hi", "7:reply", "-2:later"],
    },
    {
      name: "a new copy is not taken by an older server message of the same text",
      local: [msg(9, "user", "да"), msg(10, "assistant", "ок"), msg(-1, "user", "да", { match_after: 10 })],
      batch: [msg(9, "user", "да"), msg(10, "assistant", "ок")],
      want: ["9:да", "10:ок", "-1:да"],
    },
    {
      name: "a new copy is matched by content to the server message stored after it",
      local: [msg(9, "user", "да"), msg(10, "assistant", "ок"), msg(-1, "user", "да", { match_after: 10 })],
      batch: [msg(9, "user", "да"), msg(10, "assistant", "ок"), msg(11, "user", "да")],
      want: ["9:да", "10:ок", "11:да"],
    },
    {
      name: "a local tool batch is the server's when their calls are, whatever the key order",
      local: [msg(-1, "tool_iteration", JSON.stringify({ title: "T", entries: [{ tool: "ls", call_id: "c1", took: "1s" }, { tool: "grep", call_id: "c2" }] }), { match_after: 3 })],
      batch: [msg(4, "tool_iteration", '{"entries":[{"call_id":"c1","took":"1s","tool":"ls"},{"call_id":"c2","tool":"grep"}],"title":"T"}')],
      want: ['4:{"entries":[{"call_id":"c1","took":"1s","tool":"ls"},{"call_id":"c2","tool":"grep"}],"title":"T"}'],
    },
    {
      name: "tool batches with other calls stay two blocks",
      local: [msg(-1, "tool_iteration", JSON.stringify({ title: "T", entries: [{ tool: "ls", call_id: "c9" }] }))],
      batch: [msg(4, "tool_iteration", JSON.stringify({ title: "T", entries: [{ tool: "ls", call_id: "c1" }] }))],
      want: ['4:{"title":"T","entries":[{"tool":"ls","call_id":"c1"}]}', '-1:{"title":"T","entries":[{"tool":"ls","call_id":"c9"}]}'],
    },
    {
      name: "tool batches without call ids match by title and tools",
      local: [msg(-1, "tool_iteration", JSON.stringify({ title: "T", entries: [{ tool: "ls", took: "1s" }] }))],
      batch: [msg(4, "tool_iteration", '{"entries":[{"took":"1s","tool":"ls"}],"title":"T"}')],
      want: ['4:{"entries":[{"took":"1s","tool":"ls"}],"title":"T"}'],
    },
    {
      name: "two local copies of hi and one server hi: the first is dropped, the second stays",
      local: [msg(-1, "user", "hi"), msg(-2, "user", "hi")],
      batch: [msg(10, "user", " hi ")],
      want: ["10: hi ", "-2:hi"],
    },
    {
      name: "a failed local reply passes its mark and detail to the server's copy",
      local: [msg(-1, "assistant", "oops", { turn_failed: true, error_detail: "boom" })],
      batch: [msg(3, "user", "q"), msg(4, "assistant", "oops")],
      want: ["3:q", "4:oops!(boom)"],
    },
    {
      name: "a failed local reply without detail leaves the server's own detail",
      local: [msg(-1, "assistant", "oops", { turn_failed: true }), msg(8, "assistant", "e", { turn_failed: true })],
      batch: [msg(4, "assistant", "oops", { is_error: true, error_detail: "srv" }), msg(8, "assistant", "e", { error_detail: "srv8" })],
      want: ["4:oops!(srv)", "8:e!(srv8)"],
    },
    {
      name: "a persist_failed copy is never dropped by a content match",
      local: [msg(-1, "assistant", "r", { persist_failed: true })],
      batch: [msg(4, "assistant", "r")],
      want: ["4:r", "-1:r"],
    },
    {
      name: "a server message older than the batch stays, once",
      local: [msg(1, "user", "old"), msg(1, "user", "old"), msg(2, "assistant", "x")],
      batch: [msg(2, "assistant", "x"), msg(3, "user", "new")],
      want: ["1:old", "2:x", "3:new"],
    },
    {
      name: "a failed server copy in the list keeps its mark when the batch brings it again",
      local: [msg(8, "assistant", "e", { turn_failed: true, error_detail: "d" })],
      batch: [msg(8, "assistant", "e")],
      want: ["8:e!(d)"],
    },
    {
      name: "a batch that repeats an id keeps its first copy",
      local: [],
      batch: [msg(2, "user", "first"), msg(2, "user", "again"), msg(3, "user", "z")],
      want: ["2:first", "3:z"],
    },
    {
      name: "an empty batch leaves the list as it is",
      local: [msg(-1, "user", "a")],
      batch: [],
      want: ["-1:a"],
    },
  ];
  it.each(cases)("$name", ({ local, batch, want }) => {
    expect(brief(chatMerge(local, batch))).toEqual(want);
  });

  it.each([0, -3, Number.NaN])("aborts with a warning when the first server id is %s", (id) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const local = [msg(-1, "user", "a")];
    expect(chatMerge(local, [msg(id, "user", "x"), msg(4, "user", "y")])).toBe(local);
    expect(warn).toHaveBeenCalledWith("[chatMerge] aborting merge: first server id is not a positive number");
  });

  it("a server message the batch repeats unchanged keeps its object; a changed one is replaced", () => {
    const file = () => ({ attachments: [{ filename: "x.txt", mime_type: "text/plain", size: 3, file_id: 7 }] });
    const local = chatMerge([], [msg(1, "user", "a"), msg(2, "assistant", "b", file()), msg(3, "assistant", "c")]);
    const merged = chatMerge(local, [msg(1, "user", "a"), msg(2, "assistant", "b", file()), msg(3, "assistant", "c2")]);
    expect(merged[1].attachments).toHaveLength(1);
    expect(merged[0]).toBe(local[0]);
    expect(merged[1]).toBe(local[1]);
    expect(merged[2]).not.toBe(local[2]);
    expect(brief(merged)).toEqual(["1:a", "2:b", "3:c2"]);
  });

  // The timeline draws a message under viewKey: what takes a local copy's place keeps its key.
  it.each([
    ["the copy confirmed under the server's id, then the server's copy", [withServerId(msg(-2, "assistant", "ответ"), 8)], [msg(8, "assistant", "ответ")], "m-2"],
    ["a copy matched by content", [msg(-2, "assistant", "ответ ")], [msg(8, "assistant", "ответ")], "m-2"],
    ["a copy matched by client_temp_id", [msg(-1, "user", "hi", { client_temp_id: "tmp_a" })], [msg(8, "user", "hi", { client_temp_id: "tmp_a" })], "tmp_a"],
    ["a confirmed user copy whose server copy has no client_temp_id", [withServerId(msg(-1, "user", "hi", { client_temp_id: "tmp_a" }), 8)], [msg(8, "user", "hi")], "tmp_a"],
    ["a server message of its own", [], [msg(8, "assistant", "ответ")], "m8"],
  ])("keys: %s", (_name, local, batch, key) => {
    const merged = sortedMessages(chatMerge([msg(1, "user", "q"), ...local], [msg(1, "user", "q"), ...batch]));
    expect(brief(merged)).toEqual(["1:q", brief(batch)[0]]);
    expect(merged.map(viewKey)).toEqual(["m1", key]);
    // Merged again: the same key, and the same object.
    const again = sortedMessages(chatMerge(merged, [msg(1, "user", "q"), ...batch]));
    expect(again.map(viewKey)).toEqual(["m1", key]);
    expect(again[1]).toBe(merged[1]);
  });

  it("normalises the batch: an error reply without turn_failed becomes failed", () => {
    const [m] = chatMerge([], [msg(1, "assistant", "x", { is_error: true })]);
    expect(m.turn_failed).toBe(true);
  });
});

// A deterministic generator, so that a failing seed can be replayed.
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

describe("chatMerge over random interleavings", () => {
  it.each(Array.from({ length: 40 }, (_, i) => i + 1))("seed %i: no message lost or doubled", (seed) => {
    const rand = rng(seed);
    const server: ChatMessage[] = []; // everything the server has stored, oldest first
    const seen = new Set<number>(); // server ids that reached the list
    let list: ChatMessage[] = [];
    let nextLocal = -1;
    let logical = 0;
    const pending: ChatMessage[] = []; // sent, not yet stored

    for (let step = 0; step < 60; step++) {
      const r = rand();
      if (r < 0.3) {
        // The user sends: a local copy appears at once.
        const name = `m${logical++}`;
        const maxId = Math.max(0, ...list.filter((m) => m.id > 0).map((m) => m.id));
        const copy = msg(nextLocal--, "user", name, { client_temp_id: `tmp_${name}`, sort_anchor: maxId });
        list = [...list, copy];
        pending.push(copy);
      } else if (r < 0.55 && pending.length > 0) {
        // The server stores one pending message, echoing its temp id or not.
        const copy = pending.splice(Math.floor(rand() * pending.length), 1)[0];
        const echo = rand() < 0.5;
        server.push(msg(server.length + 1, "user", copy.content, echo ? { client_temp_id: copy.client_temp_id } : {}));
      } else if (r < 0.65) {
        // Something else happens on the server (an agent's reply, another device).
        server.push(msg(server.length + 1, "assistant", `srv${server.length + 1}`));
      } else if (server.length > 0) {
        // A page of history arrives: the newest page, or an older one.
        const size = 1 + Math.floor(rand() * 6);
        const end = rand() < 0.6 ? server.length : 1 + Math.floor(rand() * server.length);
        const page = server.slice(Math.max(0, end - size), end);
        list = chatMerge(list, page);
        page.forEach((m) => seen.add(m.id));
      }

      const ids = list.filter((m) => m.id > 0).map((m) => m.id);
      expect(new Set(ids).size, "every server id once").toBe(ids.length);
      for (const id of seen) expect(ids, `server id ${id} kept`).toContain(id);
      // Every message the user sent is there exactly once: as its local copy until a page
      // brings the server's copy, then as the server's copy.
      for (let k = 0; k < logical; k++) {
        expect(list.filter((m) => m.content === `m${k}`).length, `m${k} once`).toBe(1);
      }
      for (const copy of pending) expect(list, `${copy.content} unconfirmed`).toContain(copy);
    }
  });
});

describe("sortedMessages and oldestServerId", () => {
  it("places a local copy right after its anchor, unanchored ones last", () => {
    const list = [msg(-2, "user", "loose"), msg(12, "user", "b"), msg(-1, "user", "local", { sort_anchor: 10 }), msg(10, "user", "a")];
    expect(sortedMessages(list).map((m) => m.content)).toEqual(["a", "local", "b", "loose"]);
    expect(oldestServerId(list)).toBe(10);
    expect(oldestServerId([msg(-1, "user", "x")])).toBeNull();
  });
});

describe("attachments", () => {
  it.each([
    ["a list given as JSON text", '[{"filename":"a.txt","mime_type":"text/plain","size":3}]', ["a.txt"], false],
    ["malformed entries dropped", [{ filename: "", mime_type: "x", size: 1 }, { filename: "b", mime_type: "x", size: 2, path: "u/b" }], ["b"], true],
    ["negative or infinite sizes dropped", [{ filename: "c", mime_type: "x", size: -1 }, { filename: "d", mime_type: "x", size: Infinity }], null, true],
    ["null file_id and path count as absent", [{ filename: "e", mime_type: "x", size: 1, file_id: null, path: null }], ["e"], false],
    ["unreadable JSON text", "[{", null, false],
    ["an empty list", [], null, false],
    ["null", null, null, false],
  ])("%s", (_name, raw, want, warns) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const got = parseAttachments(raw);
    expect(got === null ? null : got.map((a) => a.filename)).toEqual(want);
    expect(warn.mock.calls.length > 0).toBe(warns);
    if (warns) expect(warn).toHaveBeenCalledWith("[attachments] dropped malformed entries");
  });

  it("an entry with null optional fields keeps none of them", () => {
    expect(parseAttachments([{ filename: "e", mime_type: "x", size: 1, file_id: null, path: null }])).toEqual([
      { filename: "e", mime_type: "x", size: 1 },
    ]);
  });

  it("normalisation keeps a failure mark and fills a missing user id", () => {
    const m = normalizeMessage({ id: 1, role: "assistant", content: "", is_error: true, turn_failed: false });
    expect([m.turn_failed, m.user_id]).toEqual([true, 0]);
    expect(normalizeMessage({ id: 2, role: "user", content: "", is_error: true }).turn_failed).toBeUndefined();
  });
});
