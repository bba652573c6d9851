// A Jellyfin image of an item: in a browser straight from the panel's image
// route, in the window fetched through the command once it nears the view.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useStoreObject } from '../context';
import type { ImageRef } from '../types';

/** The window fetches an image once it comes this close to the visible area. */
export const kArtworkMarginPx = 240;

/** The panel's image route for an item's image; a tag with anything but ASCII letters and digits is left out. */
export function artworkRoute(itemId: string, image: ImageRef): string {
  const base = `/api/jellyfin-image/${encodeURIComponent(itemId)}/${encodeURIComponent(image.kind)}`;
  return /^[A-Za-z0-9]+$/.test(image.tag) ? `${base}?tag=${image.tag}` : base;
}

function placeholderLetter(alt: string): string {
  const first = [...alt][0];
  return first ? first.toUpperCase() : '?';
}

/** How the window learns that a widget nears the visible area; tests put their own in. */
export const nearView = {
  supported: () => typeof IntersectionObserver !== 'undefined',
  observer: (callback: IntersectionObserverCallback, options: IntersectionObserverInit): IntersectionObserver =>
    new IntersectionObserver(callback, options),
};

/** Fetches the image through the command when the element nears the view; an object URL, or null. */
function useWindowImage(el: { current: HTMLElement | null }, itemId: string, image: ImageRef | null, enabled: boolean) {
  const store = useStoreObject();
  const [url, setUrl] = useState<string | null>(null);
  const kind = image?.kind;
  const tag = image?.tag;
  useEffect(() => {
    setUrl(null);
    if (!enabled || !kind || !el.current) return;
    let gone = false;
    let made: string | null = null;
    const fetchIt = () => {
      store.api.jellyfinArtwork(itemId, kind).then(
        (art) => {
          if (gone) return;
          made = URL.createObjectURL(new Blob([new Uint8Array(art.data)], { type: art.contentType }));
          setUrl(made);
        },
        () => {},
      );
    };
    let observer: IntersectionObserver | null = null;
    if (!nearView.supported()) {
      fetchIt();
    } else {
      observer = nearView.observer(
        (entries) => {
          if (!entries.some((e) => e.isIntersecting)) return;
          observer?.disconnect();
          observer = null;
          fetchIt();
        },
        { rootMargin: `${kArtworkMarginPx}px` },
      );
      observer.observe(el.current);
    }
    return () => {
      gone = true;
      observer?.disconnect();
      if (made) URL.revokeObjectURL(made);
    };
  }, [store, itemId, kind, tag, enabled]);
  return url;
}

export function Artwork(props: { itemId: string; image: ImageRef | null; alt: string; class?: string }) {
  const store = useStoreObject();
  const inWindow = store.transport.mode === 'window';
  const box = useRef<HTMLDivElement>(null);
  const fetched = useWindowImage(box, props.itemId, props.image, inWindow);
  const src = props.image ? (inWindow ? fetched : artworkRoute(props.itemId, props.image)) : null;
  const [loaded, setLoaded] = useState(false);
  useEffect(() => setLoaded(false), [src]);
  return (
    <div class={`artwork ${props.class ?? ''}`} ref={box}>
      {!loaded && (
        <span class="artwork-placeholder" aria-hidden="true">
          {placeholderLetter(props.alt)}
        </span>
      )}
      {src && (
        <img
          src={src}
          alt={props.alt}
          loading="lazy"
          class={loaded ? 'loaded' : ''}
          onLoad={() => setLoaded(true)}
          onError={() => setLoaded(false)}
        />
      )}
    </div>
  );
}
