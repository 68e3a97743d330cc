import { afterEach, describe, expect, it } from "vitest";
import type { ApiRequestDTO, ApiResponseDTO, BlobDTO } from "../bridge/types";
import { bytesToBase64 } from "./base64";
import { readTransfer } from "../bridge/types";
import { BLOB_LIMIT, NO_ADAPTER, NO_BLOB, UPLOAD_PIECE, apiCall, readBlob, readText, setRequestAdapter, transferErrorText } from "./client";
import { ApiError } from "./error";
import { api, readUploadLimit } from "./operations";

// The host's side of the adapter: records each request and answers from a script.
function fakeHost(answer: ApiResponseDTO = { status: 200, bodyText: "{}" }, blob?: BlobDTO) {
  const seen: ApiRequestDTO[] = [];
  setRequestAdapter({
    request: async (req) => {
      seen.push(structuredClone(req));
      return answer;
    },
    ...(blob ? { readBlob: async () => blob } : {}),
  });
  return seen;
}

afterEach(() => setRequestAdapter(null));

describe("request mapping", () => {
  const cases: { name: string; call: () => Promise<unknown>; want: ApiRequestDTO }[] = [
    {
      name: "GET with a query, JSON content type, no body",
      call: () => api.agentMessages(7, { limit: 50, before: 120 }),
      want: { method: "GET", path: "/api/v1/agents/7/messages?limit=50&before=120", headers: { "Content-Type": "application/json" } },
    },
    {
      name: "POST with a JSON body",
      call: () => api.getWSTicket(3),
      want: { method: "POST", path: "/api/v1/ws/ticket", headers: { "Content-Type": "application/json" }, body: '{"agent_id":3}' },
    },
    {
      name: "PUT with If-Match from the revision",
      call: () => api.nodes.setContextNode(9, 4, "uuid-1"),
      want: {
        method: "PUT",
        path: "/api/v1/execution-contexts/9/node",
        headers: { "If-Match": "4", "Content-Type": "application/json" },
        body: '{"node_uuid":"uuid-1"}',
      },
    },
    {
      name: "a reaction cleared with null",
      call: () => api.setReaction(2, 15, null),
      want: { method: "PUT", path: "/api/v1/agents/2/messages/15/reaction", headers: { "Content-Type": "application/json" }, body: '{"reaction":null}' },
    },
    {
      name: "DELETE with a JSON body",
      call: () => api.workspace.delete(1, "a b/ц.txt"),
      want: { method: "DELETE", path: "/api/v1/agents/1/workspace/delete", headers: { "Content-Type": "application/json" }, body: '{"path":"a b/ц.txt"}' },
    },
    {
      name: "a raw body keeps its text and gets no JSON content type",
      call: () => apiCall("/api/v1/x", { method: "POST", rawBody: "plain", headers: { "X-Y": "1" } }),
      want: { method: "POST", path: "/api/v1/x", headers: { "X-Y": "1" }, body: "plain" },
    },
  ];
  it.each(cases)("$name", async ({ call, want }) => {
    const seen = fakeHost();
    await call();
    expect(seen).toEqual([want]);
  });

  it("never passes an Authorization header", async () => {
    const seen = fakeHost();
    await apiCall("/api/v1/x", { headers: { Authorization: "Bearer leak", authorization: "x", "Idempotency-Key": "k" } });
    expect(seen[0].headers).toEqual({ "Idempotency-Key": "k", "Content-Type": "application/json" });
  });

  it("sends form data as parts in entry order, files in Base64", async () => {
    const seen = fakeHost();
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7) % 256); // more than three slices
    await api.workspace.upload(4, new File([bytes], "big.bin"), "docs");
    expect(seen[0].headers).toEqual({});
    expect(seen[0].body).toBeUndefined();
    expect(seen[0].form).toEqual([
      { name: "file", filename: "big.bin", contentType: "application/octet-stream", contentB64: Buffer.from(bytes).toString("base64") },
      { name: "path", value: "docs" },
    ]);
  });

  it("keeps a file's own type", async () => {
    const seen = fakeHost();
    await api.files.upload(4, new File(["hi"], "a.txt", { type: "text/plain" }));
    expect(seen[0].form?.[0]).toMatchObject({ filename: "a.txt", contentType: "text/plain", contentB64: "aGk=" });
  });

  it.each([0, 1, 2, 3, 32_767, 32_768, 32_769, 65_537])("Base64 of %i bytes matches the standard encoding", (n) => {
    const bytes = new Uint8Array(n).map((_, i) => (i * 31 + 7) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

describe("an upload the host streams", () => {
  function uploadHost(opts: { refuseAfter?: number; answer?: ApiResponseDTO; finishError?: string } = {}) {
    const calls: string[] = [];
    const pieces: Uint8Array[] = [];
    setRequestAdapter({
      request: async () => ({ status: 500, bodyText: "not this way" }),
      transfers: {
        start: async () => readTransfer({}),
        progress: async () => readTransfer({}),
        cancel: async () => {},
        uploadStart: async (path, folder, name, type, size) => (calls.push(`start ${path} ${folder} ${name} ${type} ${size}`), readTransfer({ id: "u1", state: "running" })),
        uploadPiece: async (id, b64) => {
          if (opts.refuseAfter !== undefined && pieces.length >= opts.refuseAfter) throw new Error("shell: загрузка уже закончилась");
          pieces.push(Uint8Array.from(Buffer.from(b64, "base64")));
          calls.push(`piece ${id} ${pieces.at(-1)!.length}`);
        },
        uploadFinish: async (id) => {
          calls.push(`finish ${id}`);
          if (opts.finishError) throw new Error(opts.finishError);
          return opts.answer ?? { status: 201, bodyText: '{"path":"docs/big.bin"}' };
        },
      },
    });
    return { calls, pieces };
  }

  it("goes in pieces of 1 MiB, whole and in order, with the progress of each", async () => {
    const { calls, pieces } = uploadHost();
    const bytes = new Uint8Array(UPLOAD_PIECE * 2 + 5).map((_, i) => (i * 7) % 256);
    const seen: number[] = [];
    const answer = await api.workspace.upload(4, new File([bytes], "big.bin"), "docs", (p) => seen.push(p.sent));
    expect(answer).toEqual({ path: "docs/big.bin" });
    expect(calls).toEqual([
      `start /api/v1/agents/4/workspace/upload docs big.bin application/octet-stream ${bytes.length}`,
      `piece u1 ${UPLOAD_PIECE}`,
      `piece u1 ${UPLOAD_PIECE}`,
      "piece u1 5",
      "finish u1",
    ]);
    expect(Buffer.compare(Buffer.concat(pieces), Buffer.from(bytes))).toBe(0);
    expect(seen).toEqual([0, UPLOAD_PIECE, UPLOAD_PIECE * 2, bytes.length]);
  });

  it.each([
    ["the server's refusal midway is its answer", { refuseAfter: 1, answer: { status: 413, bodyText: '{"error":"too_large","message":"x"}' } }, "Файл слишком большой для сервера"],
    ["a cancel", { refuseAfter: 0, finishError: "shell: загрузка отменена" }, "Загрузка отменена"],
  ])("%s", async (_name, opts, message) => {
    const { calls } = uploadHost(opts);
    const err = await api.workspace.upload(4, new File([new Uint8Array(UPLOAD_PIECE * 3)], "big.bin")).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe(message);
    expect(calls.at(-1)).toBe("finish u1"); // asked how it ended, no piece after the refusal
    expect(calls.filter((c) => c.startsWith("piece"))).toHaveLength(opts.refuseAfter);
  });

  it("an empty file: no piece, the finish at once", async () => {
    const { calls } = uploadHost();
    await api.workspace.upload(4, new File([], "empty.txt", { type: "text/plain" }));
    expect(calls).toEqual(["start /api/v1/agents/4/workspace/upload  empty.txt text/plain 0", "finish u1"]);
  });
});

describe("the downloads the host runs, for one agent's workspace", () => {
  const host = (running: (() => Promise<unknown[]>) | undefined) =>
    setRequestAdapter({
      request: async () => ({ status: 500, bodyText: "not this way" }),
      transfers: {
        start: async () => readTransfer({}),
        progress: async () => readTransfer({}),
        cancel: async () => {},
        running: running && (async () => (await running()).map(readTransfer)),
        uploadStart: async () => readTransfer({}),
        uploadPiece: async () => {},
        uploadFinish: async () => ({ status: 201, bodyText: "{}" }),
      },
    });

  it("each by the file's own path; other agents' and addresses this page never makes left out", async () => {
    host(async () => [
      { id: "a", path: "/api/v1/agents/2/workspace/read?path=notes%2Fa%26b%20%D1%8F.md", name: "a&b я.md", state: "running" },
      { id: "b", path: "/api/v1/agents/22/workspace/read?path=x", state: "running" },
      { id: "c", path: "/api/v1/agents/2/workspace/read?path=%E0%A4%A", state: "running" },
      { id: "d", path: "/api/v1/agents/2/workspace/upload", state: "running" },
      { id: "e", path: "/api/v1/agents/2/workspace/read?path=v1..2.txt", state: "waiting" },
    ]);
    const got = await api.workspace.runningDownloads(2);
    expect(got.map((d) => [d.id, d.path, d.state])).toEqual([
      ["a", "notes/a&b я.md", "running"],
      ["e", "v1..2.txt", "waiting"],
    ]);
  });

  it("a host without the call has none", async () => {
    host(undefined);
    expect(await api.workspace.runningDownloads(2)).toEqual([]);
  });
});

describe("a streamed transfer's answer", () => {
  it.each([
    ["the server's refusal read as its answer", "shell: HTTP 413: {\"error\":\"too_large\",\"message\":\"x\"}", "Файл слишком большой для сервера"],
    ["a known text", "shell: HTTP 404: {\"error\":\"not_found\",\"message\":\"file not found\"}", "Файл не найден"],
    ["a plain body", "shell: HTTP 502: bad gateway", "bad gateway"],
    ["a time-out of the host", "shell: client: сервер не отвечает", "Сервер не отвечает"],
    ["a server stalled mid-body", "shell: чтение: client: сервер не отвечает", "Сервер не отвечает"],
    ["another host text as it is", "shell: чтение: connection reset", "shell: чтение: connection reset"],
  ])("%s", (_name, error, want) => {
    expect(transferErrorText(readTransfer({ state: "failed", error }))).toBe(want);
  });

  it.each([
    ["an unknown state reads as failed", { state: "paused" }, { state: "failed", total: -1 }],
    ["no total: unknown", { state: "running", done: 5 }, { state: "running", done: 5, total: -1 }],
    ["not an object", "x", { state: "failed", id: "", url: "", existing: false }],
    ["a whole answer", { id: "a", state: "waiting", total: 9, url: "http://h/d/t", existing: true }, { id: "a", state: "waiting", total: 9, url: "http://h/d/t", existing: true }],
  ])("%s", (_name, raw, want) => {
    expect(readTransfer(raw)).toMatchObject(want);
  });
});

describe("the published upload limit", () => {
  it.each([
    ["published", { limits: { max_upload_bytes: 8 << 20 } }, 8 << 20],
    ["no limits", { api_major: 1 }, null],
    ["limits not an object", { limits: "big" }, null],
    ["zero", { limits: { max_upload_bytes: 0 } }, null],
    ["negative", { limits: { max_upload_bytes: -5 } }, null],
    ["a fraction", { limits: { max_upload_bytes: 1.5 } }, null],
    ["a text", { limits: { max_upload_bytes: "1000" } }, null],
    ["beyond exact integers", { limits: { max_upload_bytes: 2 ** 60 } }, null],
    ["not an object", [1, 2], null],
    ["null", null, null],
  ])("%s", (_name, caps, want) => {
    expect(readUploadLimit(caps)).toBe(want);
  });
});

describe("answer reading", () => {
  const cases: { name: string; status: number; body: string; want: unknown }[] = [
    { name: "JSON body", status: 200, body: '{"a":1}', want: { a: 1 } },
    { name: "204", status: 204, body: "", want: {} },
    { name: "empty body", status: 200, body: "", want: {} },
    { name: "message wins", status: 400, body: '{"error":"bad","message":"Плохо","fields":{"name":"пусто"}}', want: new ApiError("Плохо", 400, { name: "пусто" }) },
    { name: "only error", status: 409, body: '{"error":"x"}', want: new ApiError("x", 409) },
    { name: "fields as a list are not taken", status: 422, body: '{"message":"m","fields":["a"]}', want: new ApiError("m", 422) },
    { name: "plain text body", status: 500, body: "upstream down", want: new ApiError("upstream down", 500) },
    { name: "empty body on 502", status: 502, body: "", want: new ApiError("HTTP 502", 502) },
    { name: "JSON without message or error", status: 404, body: "{}", want: new ApiError("HTTP 404", 404) },
    { name: "a known English text in Russian", status: 413, body: '{"error":"too_large","message":"File too large "}', want: new ApiError("Файл слишком большой для сервера", 413) },
    { name: "known field texts too", status: 400, body: '{"message":"invalid profile","fields":{"email":"not an e-mail address","x":"odd","n":1}}', want: new ApiError("Профиль не сохранён — проверьте отмеченные поля", 400, { email: "Это не адрес электронной почты", x: "odd", n: 1 }) },
    { name: "a known plain text body", status: 409, body: "path already exists", want: new ApiError("Такой путь уже есть", 409) },
    { name: "an unknown text as it came", status: 409, body: '{"message":"quota exceeded"}', want: new ApiError("quota exceeded", 409) },
    { name: "an unknown text with a known code: by the code", status: 413, body: '{"error":"too_large","message":"upload exceeds 8 MiB"}', want: new ApiError("Файл слишком большой для сервера", 413) },
    { name: "a known code in another status", status: 400, body: '{"error":"payload_too_large","message":"nope"}', want: new ApiError("Файл слишком большой для сервера", 400) },
    { name: "a 413 with an unknown code", status: 413, body: '{"error":"quota","message":"quota exceeded"}', want: new ApiError("Файл слишком большой для сервера", 413) },
    { name: "a bare 413 from a proxy", status: 413, body: "<html>413 Request Entity Too Large</html>", want: new ApiError("Файл слишком большой для сервера", 413) },
    { name: "an empty 413", status: 413, body: "", want: new ApiError("Файл слишком большой для сервера", 413) },
    { name: "a known text wins over the code", status: 409, body: '{"error":"too_large","message":"path already exists"}', want: new ApiError("Такой путь уже есть", 409) },
    { name: "a code that names an object property is no code", status: 400, body: '{"error":"constructor","message":"bad"}', want: new ApiError("bad", 400) },
    { name: "a text that names an object property is no known text", status: 400, body: '{"message":"toString"}', want: new ApiError("toString", 400) },
  ];
  it.each(cases)("$name", async ({ status, body, want }) => {
    fakeHost({ status, bodyText: body });
    if (want instanceof ApiError) {
      const err = await apiCall("/api/v1/x").catch((e: unknown) => e);
      expect(err).toBeInstanceOf(ApiError);
      expect(err).toMatchObject({ message: want.message, status: want.status, fields: want.fields });
    } else {
      await expect(apiCall("/api/v1/x")).resolves.toEqual(want);
    }
  });

  it.each([
    ["a JSON call", () => apiCall("/api/v1/x")],
    ["a text read", () => readText("/api/v1/x")],
    ["a blob read", () => readBlob("/api/v1/x")],
  ])("a host rejection of %s is an API error with status 0", async (_name, call) => {
    const down = async () => {
      throw new Error("client: нет соединения с сервером");
    };
    setRequestAdapter({ request: down, readBlob: down });
    const err = await call().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err).toMatchObject({ message: "client: нет соединения с сервером", status: 0 });
  });

  it("without an adapter every call fails", async () => {
    await expect(apiCall("/api/v1/x")).rejects.toThrow(NO_ADAPTER);
    await expect(readText("/api/v1/x")).rejects.toThrow(NO_ADAPTER);
    await expect(readBlob("/api/v1/x")).rejects.toThrow(NO_BLOB);
  });
});

describe("text and blob reads", () => {
  it("reads text with an empty header map; errors are HTTP {status}", async () => {
    const seen = fakeHost({ status: 200, bodyText: "# title" });
    await expect(api.workspace.readFile(2, "notes/a&b.md")).resolves.toBe("# title");
    expect(seen).toEqual([{ method: "GET", path: "/api/v1/agents/2/workspace/read?path=notes%2Fa%26b.md", headers: {} }]);
    fakeHost({ status: 404, bodyText: '{"message":"нет"}' });
    await expect(api.workspace.readFile(2, "x")).rejects.toMatchObject({ message: "HTTP 404", status: 404 });
  });

  it("a name with \"..\" inside goes as it is: only a \"..\" segment is refused, by the host", async () => {
    const seen = fakeHost({ status: 200, bodyText: "x" });
    await api.workspace.readFile(2, "v1..2.txt");
    await api.workspace.readFile(2, "a/b...c");
    expect(seen.map((r) => r.path)).toEqual([
      "/api/v1/agents/2/workspace/read?path=v1..2.txt",
      "/api/v1/agents/2/workspace/read?path=a%2Fb...c",
    ]);
  });

  it.each([
    ["within the limit, typed", { contentB64: "AAEC", mimeType: "image/png", size: 3 }, "image/png"],
    ["no type given", { contentB64: "", mimeType: "", size: 0 }, "application/octet-stream"],
  ])("blob %s", async (_name, dto, type) => {
    fakeHost(undefined, dto);
    const blob = await api.workspace.readFileAsBlob(1, "f");
    expect(blob.type).toBe(type);
    expect(blob.size).toBe(dto.size);
  });

  it.each([BLOB_LIMIT + 1, 40_000_000])("refuses a blob of %i bytes", async (size) => {
    fakeHost(undefined, { contentB64: "", mimeType: "x", size });
    await expect(readBlob("/api/v1/x")).rejects.toThrow(
      `Файл ${size} байт превышает лимит Desktop-просмотра (32 МиБ) — используйте веб-интерфейс`,
    );
  });
});

describe("host failures", () => {
  it.each([
    ["a request the server left unanswered", "shell: client: сервер не отвечает", "Сервер не отвечает"],
    ["its body cut off by the time limit", "shell: чтение ответа: context deadline exceeded", "Сервер не отвечает"],
    ["a network that is down", "shell: client: сеть недоступна: connection refused", "shell: client: сеть недоступна: connection refused"],
    ["anything else, as it came", "shell: путь не разрешён: /x", "shell: путь не разрешён: /x"],
  ])("%s", async (_name, hostText, shown) => {
    setRequestAdapter({
      request: async () => {
        throw new Error(hostText);
      },
      readBlob: async () => {
        throw new Error(hostText);
      },
    });
    await expect(apiCall("/api/v1/agents")).rejects.toMatchObject({ message: shown, status: 0 });
    await expect(readBlob("/api/v1/x")).rejects.toMatchObject({ message: shown, status: 0 });
  });
});
