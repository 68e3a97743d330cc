// The profile panel's state: what the user tells the agents about themselves. It is read on
// every opening and sent whole on saving. A failed save keeps what the user typed; a field
// edited while a save was under way keeps its new text when the saved answer comes back.
import type { NotificationList } from "../../lib/notifications";
import { ApiError } from "../../lib/api/error";
import { SmallStore } from "../../lib/small-store";

export const PROFILE_KEYS = [
  "display_name",
  "language",
  "tech_level",
  "answer_preference",
  "main_tasks",
  "irritants",
  "preferences",
  "profile_freeform",
  "email",
  "timezone",
] as const;

export type ProfileKey = (typeof PROFILE_KEYS)[number];
export type ProfileForm = Record<ProfileKey, string>;

export interface ProfileApi {
  get(): Promise<unknown>;
  update(profile: ProfileForm): Promise<unknown>;
}

export interface ProfileState {
  profile: ProfileForm;
  loading: boolean;
  loaded: boolean;
  saving: boolean;
  error: string;
  // The fields the server refused in the last save, with its message for each; a field's entry
  // goes when the user edits it.
  fieldErrors: Partial<Record<ProfileKey, string>>;
}

export const TEXT = {
  loadFailed: "Ошибка загрузки",
  saveFailed: "Ошибка сохранения",
  notLoaded: "Профиль не загружен — сохранение недоступно",
  saved: "Профиль сохранён",
  fieldRefused: "Сервер не принял значение",
};

export function readProfile(v: unknown): ProfileForm {
  const o = v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  return Object.fromEntries(PROFILE_KEYS.map((k) => [k, typeof o[k] === "string" ? o[k] : ""])) as ProfileForm;
}

// The form's fields among the `fields` of a refusal, with the server's text for each.
function refusedFields(err: unknown): Partial<Record<ProfileKey, string>> {
  const fields = err instanceof ApiError ? err.fields : undefined;
  if (!fields) return {};
  const out: Partial<Record<ProfileKey, string>> = {};
  for (const key of PROFILE_KEYS) {
    const v = fields[key];
    if (typeof v === "string" && v !== "") out[key] = v;
    else if (v !== undefined && v !== null) out[key] = TEXT.fieldRefused;
  }
  return out;
}

const messageOf = (err: unknown, fallback: string): string =>
  err instanceof Error && err.message !== "" ? err.message : fallback;

export class ProfileStore {
  private readonly store = new SmallStore<ProfileState>({
    profile: readProfile({}),
    loading: true,
    loaded: false,
    saving: false,
    error: "",
    fieldErrors: {},
  });

  constructor(
    private readonly api: ProfileApi,
    private readonly notices: Pick<NotificationList, "notify">,
    private readonly onSaved: () => void = () => {},
  ) {}

  subscribe = this.store.subscribe;

  getState = this.store.getState;
  private get state(): ProfileState {
    return this.store.getState();
  }

  private set(patch: Partial<ProfileState>): void {
    this.store.set(patch);
  }

  setField = (key: ProfileKey, value: string): void => {
    const { [key]: _edited, ...fieldErrors } = this.state.fieldErrors;
    this.set({ profile: { ...this.state.profile, [key]: value }, fieldErrors });
  };

  async load(): Promise<void> {
    this.set({ loading: true, error: "" });
    try {
      this.set({ profile: readProfile(await this.api.get()), loaded: true });
    } catch (err) {
      this.set({ error: messageOf(err, TEXT.loadFailed) });
    } finally {
      this.set({ loading: false });
    }
  }

  async save(): Promise<void> {
    if (this.state.saving) return;
    if (!this.state.loaded) {
      this.set({ error: TEXT.notLoaded });
      return;
    }
    const sent = this.state.profile;
    this.set({ saving: true, error: "", fieldErrors: {} });
    try {
      const saved = readProfile(await this.api.update(sent));
      // The saved answer replaces what was sent; a field changed meanwhile keeps its new text.
      const now = this.state.profile;
      const next = Object.fromEntries(PROFILE_KEYS.map((k) => [k, now[k] === sent[k] ? saved[k] : now[k]])) as ProfileForm;
      this.set({ profile: next });
      this.notices.notify("success", TEXT.saved);
      this.onSaved();
    } catch (err) {
      this.set({ error: messageOf(err, TEXT.saveFailed), fieldErrors: refusedFields(err) });
    } finally {
      this.set({ saving: false });
    }
  }
}
