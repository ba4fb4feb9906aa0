// The service's media in the web view: /app plays each clip the test made, from its address
// and through Media Source Extensions (a SourceBuffer fed with the clip's bytes), and reports
// whether it reached "playing" with its time advancing; and whether the page is offered
// protected playback at all.
const kClips = {
  mp4: { file: "/media/clip.mp4", fragmented: "/media/clip-fragmented.mp4",
         type: 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"' },
  webm: { file: "/media/clip.webm", fragmented: "/media/clip.webm", type: 'video/webm; codecs="vp9, opus"' },
};

// Plays `video` once `attach` has given it a source: "playing", then its time moving on
// from where it was then, or an error, or nothing within the time limit.
async function watch(attach) {
  const video = document.createElement("video");
  video.muted = true;
  video.playsInline = true;
  document.body.append(video);
  const seen = { playing: false, advanced: false, error: null, play: null, currentTime: null };
  let startedAt = null;
  const ended = new Promise((resolve) => {
    video.addEventListener("playing", () => {
      seen.playing = true;
      startedAt ??= video.currentTime;
    });
    video.addEventListener("timeupdate", () => {
      if (startedAt !== null && video.currentTime > startedAt + 0.25) {
        seen.advanced = true;
        resolve();
      }
    });
    video.addEventListener("error", () => {
      seen.error = video.error ? `${video.error.code} ${video.error.message}` : "error";
      resolve();
    });
    setTimeout(resolve, 15000);
  });
  try {
    await attach(video);
    await video.play();
  } catch (reason) {
    seen.play = String(reason);
  }
  await ended;
  seen.currentTime = video.currentTime;
  video.pause();
  video.remove();
  return seen;
}

function once(target, name) {
  return new Promise((resolve, reject) => {
    target.addEventListener(name, resolve, { once: true });
    target.addEventListener("error", () => reject(new Error(`${name}: error`)), { once: true });
  });
}

async function throughSourceBuffer(video, address, type) {
  const source = new MediaSource();
  video.src = URL.createObjectURL(source);
  await once(source, "sourceopen");
  const buffer = source.addSourceBuffer(type);
  const bytes = await (await fetch(address)).arrayBuffer();
  buffer.appendBuffer(bytes);
  await once(buffer, "updateend");
  source.endOfStream();
}

LumoraTest.run(async () => {
  if (location.pathname !== "/app" || LumoraTest.page().framed) return;
  const clips = {};
  for (const [name, clip] of Object.entries(kClips)) {
    const probe = document.createElement("video");
    clips[name] = {
      canPlayType: probe.canPlayType(clip.type),
      sourceBufferType: typeof MediaSource !== "undefined" && MediaSource.isTypeSupported(clip.type),
      file: await watch(async (video) => { video.src = clip.file; }),
      sourceBuffer: typeof MediaSource === "undefined"
        ? { error: "no MediaSource" }
        : await watch((video) => throughSourceBuffer(video, clip.fragmented, clip.type)),
    };
  }
  await LumoraTest.report({
    type: "playback",
    clips,
    requestMediaKeySystemAccess: typeof navigator.requestMediaKeySystemAccess,
    MediaKeys: typeof window.MediaKeys,
  });
});
