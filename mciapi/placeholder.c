int mciapi_placeholder;
