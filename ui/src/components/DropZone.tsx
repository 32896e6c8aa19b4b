import { useEffect, useRef, useState, type DragEvent } from 'react';
import { isNativeShell } from '../bridge';
import { browserAccept, filesFromBrowser, filesFromPaths, supportedExtensions } from '../lib/files';
import { useQueue } from '../store/queue';

export function DropZone() {
  const addFiles = useQueue((s) => s.addFiles);
  const [dragging, setDragging] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const native = isNativeShell();

  // In the window, files arrive as full paths through the shell's drop notifications.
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
            const files = filesFromPaths(payload.paths ?? []);
            if (files.length > 0) void addFiles(files);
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
  }, [native, addFiles]);

  const choose = async () => {
    if (!native) {
      inputRef.current?.click();
      return;
    }
    try {
      const { openDialog, dialogPaths } = await import('../native/dialog');
      const result = await openDialog({
        multiple: true,
        filters: [{ name: 'Maps', extensions: [...supportedExtensions] }],
        directory: false,
        title: null,
      });
      const files = filesFromPaths(dialogPaths(result));
      if (files.length > 0) await addFiles(files);
    } catch (err) {
      console.error('file dialog failed:', err);
    }
  };

  const onDragOver = (e: DragEvent) => {
    e.preventDefault();
    if (!native) setDragging(true);
  };
  const onDragLeave = (e: DragEvent) => {
    if (native) return;
    // Moving onto a child element is not leaving the panel.
    if (e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget)) return;
    setDragging(false);
  };
  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    if (native) return;
    const dropped = e.dataTransfer?.files;
    if (dropped && dropped.length > 0) void addFiles(filesFromBrowser(dropped));
  };

  return (
    <section
      className={dragging ? 'dropzone dragging' : 'dropzone'}
      aria-label="Add files"
      onDragEnter={onDragOver}
      onDragOver={onDragOver}
      onDragLeave={onDragLeave}
      onDrop={onDrop}
    >
      <div className="dz-icon" aria-hidden="true">
        🗺️
      </div>
      <h2>Drop GeoTIFFs to tile</h2>
      <p>or pick one or more files from your computer</p>
      <button type="button" className="btn btn-primary" onClick={() => void choose()}>
        Choose files
      </button>
      <input
        ref={inputRef}
        type="file"
        multiple
        accept={browserAccept}
        hidden
        tabIndex={-1}
        onChange={(e) => {
          const input = e.currentTarget;
          if (input.files && input.files.length > 0) void addFiles(filesFromBrowser(input.files));
          input.value = '';
        }}
      />
      <p className="dz-formats">
        <code>.tif</code> <code>.tiff</code> GeoTIFF — must have a coordinate system. Also accepts COG,{' '}
        <code>.mbtiles</code>, and Esri <code>.tpk</code>/<code>.tpkx</code> tile packages.
      </p>
    </section>
  );
}
