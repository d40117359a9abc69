export default {
  "pill.failure.cloudTimeout": "The cloud service sent no result in time. The recording is kept for a retry in History.",
  "pill.failure.cloudConnectTimeout": "Could not connect to the cloud service in time. The recording is kept for a retry in History.",
  "pill.failure.cloudUnauthorized": "The cloud service did not accept the API key. Check it under Cloud; the recording is kept in History.",
  "pill.failure.cloudForbidden": "The API key has no access to this cloud service. Check its permissions with the provider; the recording is kept in History.",
  "pill.failure.cloudDropped": "Lost the connection to the cloud service. The recording is kept for a retry in History.",
  "pill.failure.noModel": "No speech model is downloaded. Download one under Models, then retry in History.",
  "pill.failure.noAudio": "The microphone delivered no sound. Check the input device under Settings, then try again.",
} as Record<string, string>;
