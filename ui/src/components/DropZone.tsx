import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { isNativeShell } from '../bridge';
import { browserAccept, duplicatesText, filesFromBrowser, skippedText, supportedExtensions } from '../lib/files';
import { useQueue } from '../store/queue';

function SkippedNotice() {
  const skipped = useQueue((s) => s.skipped);
  const duplicates = useQueue((s) => s.duplicates);
  const folderNotes = useQueue((s) => s.folderNotes);
  const dismiss = useQueue((s) => s.dismissSkipped);
  if (skipped.length === 0 && duplicates.length === 0 && folderNotes.length === 0) return null;
  const said = [
    ...folderNotes,
    skipped.length > 0 ? skippedText(skipped) : '',
    duplicates.length > 0 ? duplicatesText(duplicates) : '',
  ]
    .filter(Boolean)
    .join(' ');
  return (
    <div className="skipped" role="status">
      <span>{said}</span>
      <button type="button" className="btn btn-ghost btn-sm" aria-label="Dismiss" title="Dismiss" onClick={dismiss}>
        ✕
      </button>
    </div>
  );
}

export function DropZone() {
  const addFiles = useQueue((s) => s.addFiles);
  const addPaths = useQueue((s) => s.addPaths);
  const compact = useQueue((s) => s.jobs.length > 0);
  const allLevels = useQueue((s) => s.allLevels);
  const setAllLevels = useQueue((s) => s.setAllLevels);
  const [dragging, setDragging] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const native = isNativeShell();

  // In the window, files arrive as full paths through the shell's drop notifications,
  // wherever on the window they are dropped.
  useEffect(() => {
    if (!native) return undefined;
    let gone = false;
    let unlisten: (() => void) | null = null;
    import('../native/dragdrop')
      .then(({ onDragDrop }) =>
        onDragDrop(({ payload }) => {
          if (payload.type === 'enter' || payload.type === 'over') {
            setDragging(true);
          } else if (payload.type === 'leave') {
            setDragging(false);
          } else if (payload.type === 'drop') {
            setDragging(false);
            const paths = payload.paths ?? [];
            if (paths.length > 0) void addPaths(paths);
          }
        }),
      )
      .then((stop) => {
        if (gone) stop();
        else unlisten = stop;
      })
      .catch((err: unknown) => console.error('drag-and-drop unavailable:', err));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [native, addPaths]);

  // The page's own drag events: in the browser they carry the files, anywhere on the page;
  // in the window the shell has them already, so only the default (opening the file) is stopped.
  // Attached with the drop zone itself, so a drag that arrives as soon as it shows is seen.
  useLayoutEffect(() => {
    const over = (e: DragEvent) => {
      e.preventDefault();
      if (!native) setDragging(true);
    };
    const leave = (e: DragEvent) => {
      // Moving between elements is not leaving the page.
      if (!native && e.relatedTarget === null) setDragging(false);
    };
    const drop = (e: DragEvent) => {
      e.preventDefault();
      setDragging(false);
      if (native) return;
      const dropped = e.dataTransfer?.files;
      if (dropped && dropped.length > 0) void addFiles(filesFromBrowser(dropped));
    };
    window.addEventListener('dragenter', over);
    window.addEventListener('dragover', over);
    window.addEventListener('dragleave', leave);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragenter', over);
      window.removeEventListener('dragover', over);
      window.removeEventListener('dragleave', leave);
      window.removeEventListener('drop', drop);
    };
  }, [native, addFiles]);

  const choose = async (directory = false) => {
    if (!native) {
      inputRef.current?.click();
      return;
    }
    try {
      const { openDialog, dialogPaths } = await import('../native/dialog');
      const result = await openDialog({
        multiple: true,
        filters: directory ? [] : [{ name: 'Maps', extensions: [...supportedExtensions] }],
        directory,
        title: directory ? 'Choose folders of map files' : null,
        defaultPath: null,
      });
      const paths = dialogPaths(result);
      if (paths.length > 0) await addPaths(paths);
    } catch (err) {
      console.error('file dialog failed:', err);
    }
  };

  const input = (
    <input
      ref={inputRef}
      type="file"
      multiple
      accept={browserAccept}
      hidden
      tabIndex={-1}
      onChange={(e) => {
        const el = e.currentTarget;
        if (el.files && el.files.length > 0) void addFiles(filesFromBrowser(el.files));
        el.value = '';
      }}
    />
  );
  const classes = ['dropzone', compact && 'compact', dragging && 'dragging'].filter(Boolean).join(' ');
  // Folders are known by path, which only the window gives.
  const folders = native && (
    <>
      <button type="button" className="btn btn-sm" onClick={() => void choose(true)}>
        Choose folder…
      </button>
      <label className="dz-levels">
        <input type="checkbox" checked={allLevels} onChange={(e) => setAllLevels(e.target.checked)} />
        Include subfolders
      </label>
    </>
  );

  if (compact) {
    return (
      <>
        <section className={classes} aria-label="Add files">
          <span>Drop more files here, or </span>
          <button type="button" className="btn btn-sm" onClick={() => void choose()}>
            Choose files…
          </button>
          {folders}
          {input}
        </section>
        <SkippedNotice />
      </>
    );
  }

  return (
    <>
      <section className={classes} aria-label="Add files">
        <div className="dz-icon" aria-hidden="true">
          🗺️
        </div>
        <h2>Drop GeoTIFFs to tile</h2>
        <p>or pick one or more files from your computer</p>
        <button type="button" className="btn btn-primary" onClick={() => void choose()}>
          Choose files
        </button>
        {folders && <div className="dz-folders">{folders}</div>}
        {input}
        <p className="dz-formats">
          <code>.tif</code> <code>.tiff</code> GeoTIFF — must have a coordinate system. Also accepts COG,{' '}
          <code>.mbtiles</code>, and Esri <code>.tpk</code>/<code>.tpkx</code> tile packages.
        </p>
      </section>
      <SkippedNotice />
    </>
  );
}
