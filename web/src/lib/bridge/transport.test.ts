import { describe, expect, it } from "vitest";
import { appBridge } from "./app";
import { readShellReply, secretFromHash, shellTransport, webhostTransport } from "./transport";

describe("desktop shell replies", () => {
  it.each([
    ['{"result":{"a":1}}', { a: 1 }],
    ['{"result":null}', null],
    ["{}", null],
    [{ result: [1] }, [1]],
  ])("%j resolves", (reply, want) => {
    expect(readShellReply(reply)).toEqual(want);
  });

  it.each([
    ['{"error":"shell: нет активного подключения"}', "shell: нет активного подключения"],
    ["not json", "мост: неверный ответ хоста"],
    ["[1]", "мост: неверный ответ хоста"],
  ])("%j rejects", (reply, message) => {
    expect(() => readShellReply(reply)).toThrow(message);
  });

  it("posts the qualified name and positional arguments", async () => {
    const posted: unknown[] = [];
    const t = shellTransport({ postMessage: async (m) => (posted.push(m), '{"result":{"status":200,"bodyText":"x"}}') });
    const answer = await appBridge(t).ApiRequest({ method: "GET", path: "/api/v1/agents", headers: {} });
    expect(answer).toEqual({ status: 200, bodyText: "x" });
    expect(posted).toEqual([
      { name: "quillmere/desktop/internal/shell.App.ApiRequest", args: [{ method: "GET", path: "/api/v1/agents", headers: {} }] },
    ]);
  });
});

describe("browser test host", () => {
  const host = (status: number, body: string) => {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetchFn = (async (url: string, init: RequestInit) => {
      seen.push({ url, init });
      return new Response(body, { status });
    }) as unknown as typeof fetch;
    return { seen, t: webhostTransport("s3cr3t", "http://127.0.0.1:9", fetchFn) };
  };

  it("sends the secret header and a JSON array", async () => {
    const { seen, t } = host(200, '{"session":{"state":"connected","username":"demo"},"version":"dev"}');
    const status = await appBridge(t).Status();
    expect(status.session).toMatchObject({ state: "connected", username: "demo" });
    expect(seen[0].url).toBe("http://127.0.0.1:9/bridge/quillmere/desktop/internal/shell.App.Status");
    expect(seen[0].init).toMatchObject({ method: "POST", body: "[]", headers: { "X-Bridge-Secret": "s3cr3t" } });
  });

  it.each([
    [500, '{"error":"client: неверный токен"}', "client: неверный токен"],
    [403, "", "HTTP 403"],
    [502, "bad gateway", "bad gateway"],
  ])("status %i rejects with %j's message", async (status, body, message) => {
    await expect(host(status, body).t.call("x", [])).rejects.toThrow(message);
  });

  it.each([
    ["#secret=abc", "abc"],
    ["#a=1&secret=x%2By", "x+y"],
    ["", ""],
  ])("secret from %j", (hash, want) => {
    expect(secretFromHash(hash)).toBe(want);
  });
});
