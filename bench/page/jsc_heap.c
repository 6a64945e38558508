// jsc_heap SCRIPT...: runs the scripts in order in one JavaScriptCore context,
// the engine of the real window, and prints what the last one returns.
// `measureHeap()` collects garbage at once and returns the engine's heap
// figures ({heapSize, extraMemorySize, objectCount, objectTypeCounts, ...},
// bytes and cells) with the process's resident memory (`residentKiB`): the
// page's own memory without the window around it. Needs javascriptcoregtk-4.1.
#include <JavaScriptCore/JavaScript.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Exported by the library but declared only in its private headers.
extern JSObjectRef JSGetMemoryUsageStatistics(JSContextRef context);
extern void JSSynchronousGarbageCollectForDebugging(JSContextRef context);

static long resident_kib(void) {
  FILE* status = fopen("/proc/self/status", "r");
  if (status == NULL) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) kib = atol(line + 6);
  }
  fclose(status);
  return kib;
}

static JSValueRef measure_heap(JSContextRef context, JSObjectRef function, JSObjectRef self,
                               size_t count, const JSValueRef arguments[], JSValueRef* exception) {
  (void)function;
  (void)self;
  (void)count;
  (void)arguments;
  (void)exception;
  JSSynchronousGarbageCollectForDebugging(context);
  JSObjectRef figures = JSGetMemoryUsageStatistics(context);
  JSStringRef name = JSStringCreateWithUTF8CString("residentKiB");
  JSObjectSetProperty(context, figures, name, JSValueMakeNumber(context, (double)resident_kib()),
                      kJSPropertyAttributeNone, NULL);
  JSStringRelease(name);
  return figures;
}

static char* read_file(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  const long size = ftell(file);
  rewind(file);
  char* text = malloc((size_t)size + 1);
  if (text == NULL || fread(text, 1, (size_t)size, file) != (size_t)size) {
    fclose(file);
    free(text);
    return NULL;
  }
  fclose(file);
  text[size] = '\0';
  return text;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: jsc_heap SCRIPT...\n");
    return 2;
  }
  JSGlobalContextRef context = JSGlobalContextCreate(NULL);
  JSStringRef name = JSStringCreateWithUTF8CString("measureHeap");
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), name,
                      JSObjectMakeFunctionWithCallback(context, name, measure_heap),
                      kJSPropertyAttributeNone, NULL);
  JSStringRelease(name);
  JSValueRef value = NULL;
  for (int index = 1; index < argc; ++index) {
    char* text = read_file(argv[index]);
    if (text == NULL) {
      fprintf(stderr, "cannot read %s\n", argv[index]);
      return 2;
    }
    JSStringRef script = JSStringCreateWithUTF8CString(text);
    JSStringRef url = JSStringCreateWithUTF8CString(argv[index]);
    free(text);
    JSValueRef exception = NULL;
    value = JSEvaluateScript(context, script, NULL, url, 1, &exception);
    JSStringRelease(script);
    JSStringRelease(url);
    if (exception != NULL) {
      JSStringRef message = JSValueToStringCopy(context, exception, NULL);
      char buffer[4096];
      JSStringGetUTF8CString(message, buffer, sizeof buffer);
      fprintf(stderr, "%s: %s\n", argv[index], buffer);
      return 1;
    }
  }
  JSStringRef result = JSValueToStringCopy(context, value, NULL);
  const size_t size = JSStringGetMaximumUTF8CStringSize(result);
  char* buffer = malloc(size);
  JSStringGetUTF8CString(result, buffer, size);
  puts(buffer);
  free(buffer);
  JSStringRelease(result);
  JSGlobalContextRelease(context);
  return 0;
}
