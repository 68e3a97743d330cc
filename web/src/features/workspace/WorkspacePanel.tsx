import { useEffect, useRef, useState, useSyncExternalStore, type DragEvent, type MutableRefObject } from "react";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { ErrorNote } from "../../components/ui/ErrorNote";
import { streamedTransfers, transferErrorText } from "../../lib/api/client";
import { api } from "../../lib/api/operations";
import { copyText } from "../../lib/clipboard";
import { sizeText } from "../../lib/format";
import { notifications } from "../../lib/notifications";
import { Markdown } from "../../components/markdown/lazy";
import { buildTree, fileIcon, fileKind, type TreeNode, type WorkspaceEntry } from "./tree";
import { WorkspaceStore, liveTransfer, type TransferView, type WorkspaceApi, type WorkspaceTransfers } from "./workspace-store";
import "./workspace.css";

function serverApi(agent: number): WorkspaceApi {
  return {
    tree: () => api.workspace.tree(agent),
    readFile: (p) => api.workspace.readFile(agent, p),
    readBlob: (p) => api.workspace.readFileAsBlob(agent, p),
    mkdir: (p) => api.workspace.mkdir(agent, p),
    upload: (f, folder, progress) => api.workspace.upload(agent, f, folder, progress),
    remove: (p) => api.workspace.delete(agent, p),
    uploadLimit: () => api.desktop.uploadLimit(),
  };
}

function hostTransfers(agent: number): WorkspaceTransfers {
  return {
    start: (path, name) => api.workspace.download(agent, path, name),
    progress: (id, done, state) => streamedTransfers()!.progress(id, done, state),
    cancel: (id) => streamedTransfers()!.cancel(id),
    // The browser host's address answers with the file as an attachment: the browser's own
    // download, and the page stays.
    open: (url, name) => {
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      a.click();
    },
    errorText: transferErrorText,
    running: () => api.workspace.runningDownloads(agent),
  };
}

// A download's progress and its cancel, on the file's row and in the preview's bar.
function TransferProgress({ store, path, name, view }: { store: WorkspaceStore; path: string; name: string; view: TransferView }) {
  const known = view.total > 0;
  const percent = known ? Math.min(100, Math.floor((view.done * 100) / view.total)) : null;
  const label = view.state === "choosing" ? "Выбор файла…" : percent !== null ? `${percent}%` : sizeText(view.done);
  return (
    <span className="ws-transfer" role="status" aria-label={`Скачивание ${name}: ${label}`}>
      <progress max={known ? view.total : undefined} value={known ? view.done : undefined} aria-hidden="true" />
      <span className="ws-transfer-text muted" aria-hidden="true">{label}</span>
      <button type="button" className="icon-button" title="Отменить скачивание" aria-label="Отменить скачивание" onClick={() => void store.cancelDownload(path)}>
        ✕
      </button>
    </span>
  );
}

// The file being uploaded: how much has gone, and its cancel.
function UploadProgressView({ store, p }: { store: WorkspaceStore; p: { name: string; sent: number; total: number } }) {
  const percent = p.total > 0 ? Math.min(100, Math.floor((p.sent * 100) / p.total)) : 100;
  return (
    <span className="ws-transfer" role="status" aria-label={`Загрузка ${p.name}: ${percent}%`}>
      <span className="ws-transfer-name" title={p.name}>{p.name}</span>
      <progress max={100} value={percent} aria-hidden="true" />
      <span className="ws-transfer-text muted" aria-hidden="true">{percent}%</span>
      <button type="button" className="icon-button" title="Отменить загрузку" aria-label="Отменить загрузку" onClick={() => void store.cancelUpload()}>
        ✕
      </button>
    </span>
  );
}

function saveBlob(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

interface Props {
  agentId: number;
  focusPath: string | null;
  onFocusConsumed: () => void;
  // Filled with the panel's Escape step; the side-panel frame calls it first.
  stepBack: MutableRefObject<(() => boolean) | null>;
}

const hasFiles = (e: DragEvent) => Array.from(e.dataTransfer.types).includes("Files");

// The agent's server-side files: a tree, one file's preview, new folders, uploads, downloads
// and deletion. Every request goes through the host.
export function WorkspacePanel({ agentId, focusPath, onFocusConsumed, stepBack }: Props) {
  const [store] = useState(
    () =>
      new WorkspaceStore({
        api: serverApi(agentId),
        transfers: hostTransfers(agentId),
        notify: (kind, message) => notifications.notify(kind, message),
        objectURL: { create: (b) => URL.createObjectURL(b), revoke: (u) => URL.revokeObjectURL(u) },
        save: saveBlob,
        copy: copyText,
      }),
  );
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const fileInput = useRef<HTMLInputElement>(null);
  const uploadTarget = useRef("");

  useEffect(() => {
    void store.loadTree();
    void store.resumeDownloads();
    stepBack.current = store.escapeBack;
    return () => {
      stepBack.current = null;
      store.dispose();
    };
  }, [store, stepBack]);

  useEffect(() => {
    if (focusPath === null) return;
    store.focus(focusPath);
    onFocusConsumed();
  }, [focusPath, store, onFocusConsumed]);

  const chooseFiles = (folder: string) => {
    uploadTarget.current = folder;
    fileInput.current?.click();
  };

  const dropOn = (folder: string) => ({
    onDragOver: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
      if (s.dragOver !== folder) store.set({ dragOver: folder });
    },
    onDragLeave: (e: DragEvent) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null) && store.getState().dragOver === folder) store.set({ dragOver: null });
    },
    onDrop: (e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
      void store.upload(Array.from(e.dataTransfer.files), folder);
    },
  });

  const sel = s.selected;
  const toolbar = sel ? (
    <div className="ws-toolbar">
      <button type="button" className="button button-small" onClick={() => store.closePreview()}>
        <span aria-hidden="true">←</span> Назад к файлам
      </button>
      <span className="ws-title" title={sel.path}>{sel.name}</span>
    </div>
  ) : (
    <div className="ws-toolbar">
      <button type="button" className="button button-small" title="Создать папку" onClick={() => store.openFolderInput()}>
        <span aria-hidden="true">📁</span> Папка
      </button>
      <button type="button" className="button button-small" title="Загрузить файл" disabled={s.uploading} onClick={() => chooseFiles(s.expanded[0] ?? "")}>
        <span aria-hidden="true">⬆</span> Загрузить
      </button>
      {s.uploading && <span className="ws-uploading muted" role="status"><span className="spinner" aria-hidden="true" /> Загрузка...</span>}
      {s.uploadProgress && <UploadProgressView store={store} p={s.uploadProgress} />}
    </div>
  );

  return (
    <div className="ws-panel">
      {toolbar}
      <input
        ref={fileInput}
        type="file"
        multiple
        hidden
        onChange={(e) => {
          const files = Array.from(e.target.files ?? []);
          e.target.value = "";
          void store.upload(files, uploadTarget.current);
        }}
      />
      {!sel && s.uploadErrors.length > 0 && (
        <ErrorNote message={s.uploadErrors.join("\n")} className="ws-error ws-upload-errors">
          <ul className="ws-error-text" aria-label="Ошибки загрузки">
            {s.uploadErrors.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
          <button type="button" className="button button-small" onClick={() => store.dismissUploadErrors()}>
            Закрыть
          </button>
        </ErrorNote>
      )}
      {!sel && s.folderInput && (
        <input
          className="ws-folder-input"
          autoFocus
          placeholder="Имя папки"
          aria-label="Имя папки"
          value={s.folderInput.text}
          onChange={(e) => store.setFolderText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void store.createFolder();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              store.cancelFolderInput();
            }
          }}
          onBlur={() => store.getState().folderInput?.text.trim() === "" && store.cancelFolderInput()}
        />
      )}
      {s.loading ? (
        <div className="ws-loading muted"><span className="spinner" aria-hidden="true" /> Загрузка...</div>
      ) : sel ? (
        <Preview store={store} />
      ) : s.entries.length === 0 && !s.folderInput ? (
        s.loadError ? (
          <TreeError store={store} />
        ) : (
          <div className={`ws-drop${s.dragOver === "" ? " is-over" : ""}`} {...dropOn("")}>
            <p>Перетащите файлы сюда</p>
            <p className="muted">или используйте кнопки выше</p>
          </div>
        )
      ) : (
        <div className={`ws-tree${s.dragOver === "" ? " is-over" : ""}`} {...dropOn("")}>
          {s.loadError && <TreeError store={store} />}
          <ul role="tree" aria-label="Файлы">
            {buildTree(s.entries).map((n) => (
              <Row key={n.path} node={n} level={0} store={store} chooseFiles={chooseFiles} dropOn={dropOn} />
            ))}
          </ul>
          <p className="ws-hint muted">Выберите файл для просмотра</p>
        </div>
      )}
      {s.overwrite && (
        <ConfirmDialog
          title="Замена файла"
          messagePrefix="Файл "
          name={s.overwrite.name}
          messageSuffix=" уже есть. Заменить?"
          confirmLabel="Заменить"
          onConfirm={() => store.answerOverwrite(true)}
          onClose={() => store.answerOverwrite(false)}
        />
      )}
      {s.deleteTarget && (
        <ConfirmDialog
          title="Удаление"
          messagePrefix="Удалить "
          name={s.deleteTarget.name}
          messageSuffix={s.deleteTarget.is_dir ? " и всё содержимое?" : "?"}
          onConfirm={() => store.confirmDelete()}
          onClose={() => store.askDelete(null)}
        />
      )}
    </div>
  );
}

// What failed in the last tree load, with a way to try again; the listing stays below it.
function TreeError({ store }: { store: WorkspaceStore }) {
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const e = s.loadError!;
  return (
    <ErrorNote message={`${e.what}${e.reason}`} className="ws-error">
      <span className="ws-error-text">
        <strong>{e.what}</strong>
        {e.reason && e.reason !== e.what && <span>{e.reason}</span>}
      </span>
      <button type="button" className="button button-small" disabled={s.treeLoading} onClick={() => void store.retryTree()}>
        Повторить
      </button>
    </ErrorNote>
  );
}

interface RowProps {
  node: TreeNode;
  level: number;
  store: WorkspaceStore;
  chooseFiles: (folder: string) => void;
  dropOn: (folder: string) => object;
}

function Row({ node, level, store, chooseFiles, dropOn }: RowProps) {
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const open = node.is_dir && s.expanded.includes(node.path);
  const entry: WorkspaceEntry = node;
  const indent = { paddingLeft: 16 * level + 8 };
  return (
    <li role="treeitem" aria-expanded={node.is_dir ? open : undefined} aria-label={node.name}>
      <div className={`ws-row${node.is_dir && s.dragOver === node.path ? " is-over" : ""}`} style={indent} {...(node.is_dir ? dropOn(node.path) : {})}>
        <button
          type="button"
          className="ws-row-main"
          onClick={() => (node.is_dir ? store.toggleFolder(node.path) : void store.openFile(entry))}
        >
          {node.is_dir && <span className="ws-arrow" aria-hidden="true">{open ? "▾" : "▸"}</span>}
          <span aria-hidden="true">{node.is_dir ? "📁" : fileIcon(node.name, node.mime_type)}</span>
          <span className="ws-name" title={node.name}>{node.name}</span>
          {!node.is_dir && node.size !== undefined && <span className="ws-size muted">{sizeText(node.size)}</span>}
        </button>
        {!node.is_dir && s.transfers[node.path] && liveTransfer(s.transfers[node.path].state) && (
          <TransferProgress store={store} path={node.path} name={node.name} view={s.transfers[node.path]} />
        )}
        <span className="ws-row-actions">
          <button type="button" className="icon-button" title="Копировать путь" aria-label="Копировать путь" onClick={() => void store.copyPath(node.path)}>📋</button>
          {node.is_dir && (
            <button type="button" className="icon-button" title="Загрузить в папку" aria-label="Загрузить в папку" onClick={() => chooseFiles(node.path)}>⬆</button>
          )}
          <button type="button" className="icon-button" title="Удалить" aria-label="Удалить" onClick={() => store.askDelete(entry)}>🗑</button>
        </span>
      </div>
      {open && node.children.length > 0 && (
        <ul role="group">
          {node.children.map((c) => (
            <Row key={c.path} node={c} level={level + 1} store={store} chooseFiles={chooseFiles} dropOn={dropOn} />
          ))}
        </ul>
      )}
    </li>
  );
}

function Preview({ store }: { store: WorkspaceStore }) {
  const s = useSyncExternalStore(store.subscribe, store.getState);
  const sel = s.selected!;
  if (s.fileLoading) return <div className="ws-loading muted"><span className="spinner" aria-label="Загрузка файла" /></div>;
  const kind = fileKind(sel.name, sel.mime_type);
  const bar = (
    <div className="ws-bar">
      <span className="ws-path" title={sel.path}>{sel.path}</span>
      {sel.size !== undefined && <span className="muted">{sizeText(sel.size)}</span>}
      <span className="spacer" />
      {s.transfers[sel.path] && <TransferProgress store={store} path={sel.path} name={sel.name} view={s.transfers[sel.path]} />}
      <button type="button" className="icon-button" title="Копировать путь" aria-label="Копировать путь" onClick={() => void store.copyPath(sel.path)}>📋</button>
      <button type="button" className="icon-button" title="Скачать файл" aria-label="Скачать файл" onClick={() => void store.download()}>⬇</button>
      <button type="button" className="icon-button" title="Удалить" aria-label="Удалить" onClick={() => store.askDelete(sel)}>🗑</button>
    </div>
  );
  return (
    <div className="ws-preview">
      {bar}
      {kind === "image" && s.imageURL && <img className="ws-image" src={s.imageURL} alt={sel.name} />}
      {kind === "markdown" && s.text !== null && <Markdown text={s.text} className="ws-markdown" />}
      {kind === "text" && s.text !== null && <pre className="ws-text">{s.text}</pre>}
      {s.text !== null && s.textSize !== null && (
        <p className="ws-capped muted" role="note">
          Показаны первые 1 МиБ из {sizeText(s.textSize)}. Скачайте файл, чтобы увидеть его целиком.
        </p>
      )}
      {kind === "other" && (
        <div className="ws-card">
          <span className="ws-card-icon" aria-hidden="true">{fileIcon(sel.name, sel.mime_type)}</span>
          <span className="ws-name" title={sel.name}>{sel.name}</span>
          {sel.size !== undefined && <span className="muted">{sizeText(sel.size)}</span>}
        </div>
      )}
    </div>
  );
}
