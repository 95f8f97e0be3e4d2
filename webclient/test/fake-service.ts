// A stand-in for the service at the fetch level: answers by method URL and records every request.
import { env } from "../src/rpc";

export interface Recorded { url: string; headers: Record<string, string>; body: unknown }
export type Answer = { status?: number; body?: unknown; raw?: string; headers?: Record<string, string>; statusText?: string };

export function fakeService(answers: Record<string, Answer | ((req: Recorded) => Answer)>) {
  const calls: Recorded[] = [];
  env.origin = () => "https://corvik.example";
  env.fetch = async (url: string, init: RequestInit) => {
    const rec: Recorded = {
      url,
      headers: Object.fromEntries(Object.entries(init.headers as Record<string, string>).map(([k, v]) => [k.toLowerCase(), v])),
      body: JSON.parse(String(init.body)),
    };
    calls.push(rec);
    const method = url.replace(/^.*\/twirp\//, "");
    const a = answers[method];
    if (!a) return new Response(JSON.stringify({ code: "bad_route", msg: `no answer for ${method}` }), { status: 404 });
    const ans = typeof a === "function" ? a(rec) : a;
    const text = ans.raw ?? JSON.stringify(ans.body ?? {});
    return new Response(text, { status: ans.status ?? 200, statusText: ans.statusText, headers: ans.headers });
  };
  return calls;
}
