/* A test-only GStreamer device provider: the cameras named in the
 * environment variable VELMARINTH_TEST_CAMERAS, each a "Video/Source" device
 * with videotestsrc behind it, so that Qt Multimedia's GStreamer backend
 * lists them and runs its real camera pipeline without a video device.
 *
 * One camera per line: "name|picture|caps". The caps are the formats the
 * device offers, in GStreamer's caps syntax, structures separated by ";"
 * (video/x-raw with a format, or image/jpeg; width, height, framerate).
 * The picture is "halves" (left half pure red, right half pure blue) or
 * "bars" (videotestsrc's colour bars). A camera whose formats include a raw
 * one delivers raw video in whatever raw format and size is asked for; one
 * that offers JPEG only delivers JPEG.
 *
 * Loaded from GST_PLUGIN_PATH; tests point GST_REGISTRY at a private file
 * and scan in their own process (GST_REGISTRY_FORK=no), so that a sanitizer
 * build's plugin never meets an uninstrumented scanner. */

#include <gst/gst.h>
#include <string.h>

#define PACKAGE "velmarinth-tests"
#define VERSION "1.0"

/* ---- the device ---------------------------------------------------------- */

typedef struct {
    GstDevice parent;
    gchar *picture;
    gboolean jpeg;
} VmTestCamDevice;

typedef struct {
    GstDeviceClass parent_class;
} VmTestCamDeviceClass;

GType vm_test_cam_device_get_type(void);
G_DEFINE_TYPE(VmTestCamDevice, vm_test_cam_device, GST_TYPE_DEVICE)

static GstElement *vm_test_cam_device_create_element(GstDevice *device, const gchar *name)
{
    VmTestCamDevice *self = (VmTestCamDevice *)device;
    /* The picture is drawn at 640x480 and scaled to the size asked for, so
     * its halves stay halves at any size. One live source makes the red
     * half and a box filled with blue adds the other, so every picture has
     * both (two sources through a mixer sometimes sent one half only). */
    const gchar *source;
    if (g_strcmp0(self->picture, "halves") == 0) {
        source = "videotestsrc is-live=true pattern=red ! video/x-raw,format=AYUV,width=320,height=480,framerate=30/1 "
                 "! videobox right=-320 fill=blue ! video/x-raw,width=640,height=480 "
                 "! videorate ! videoconvert ! videoscale add-borders=false %s";
    } else {
        source = "videotestsrc is-live=true pattern=smpte ! video/x-raw,width=640,height=480,framerate=30/1 "
                 "! videorate ! videoconvert ! videoscale add-borders=false %s";
    }
    gchar *description = g_strdup_printf(source, self->jpeg ? "! jpegenc" : "");
    GError *error = NULL;
    GstElement *bin = gst_parse_bin_from_description(description, TRUE, &error);
    g_free(description);
    if (!bin) {
        GST_ERROR("test camera: %s", error ? error->message : "cannot build the source");
        g_clear_error(&error);
        return NULL;
    }
    if (name)
        gst_element_set_name(bin, name);
    return bin;
}

static void vm_test_cam_device_finalize(GObject *object)
{
    VmTestCamDevice *self = (VmTestCamDevice *)object;
    g_free(self->picture);
    G_OBJECT_CLASS(vm_test_cam_device_parent_class)->finalize(object);
}

static void vm_test_cam_device_class_init(VmTestCamDeviceClass *klass)
{
    GST_DEVICE_CLASS(klass)->create_element = vm_test_cam_device_create_element;
    G_OBJECT_CLASS(klass)->finalize = vm_test_cam_device_finalize;
}

static void vm_test_cam_device_init(VmTestCamDevice *self)
{
    (void)self;
}

static gboolean caps_have_raw(const GstCaps *caps)
{
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        if (gst_structure_has_name(gst_caps_get_structure(caps, i), "video/x-raw"))
            return TRUE;
    }
    return FALSE;
}

/* One line "name|picture|caps", or NULL when it is malformed. */
static GstDevice *device_from_line(const gchar *line)
{
    gchar **fields = g_strsplit(line, "|", 3);
    GstDevice *device = NULL;
    if (g_strv_length(fields) == 3) {
        gchar *name = g_strstrip(fields[0]);
        GstCaps *caps = gst_caps_from_string(g_strstrip(fields[2]));
        if (*name && caps && !gst_caps_is_empty(caps)) {
            GstStructure *props = gst_structure_new("velmarinth-test-camera", "device.api", G_TYPE_STRING,
                                                    "velmarinth-test", NULL);
            VmTestCamDevice *self = g_object_new(vm_test_cam_device_get_type(), "display-name", name,
                                                 "device-class", "Video/Source", "caps", caps,
                                                 "properties", props, NULL);
            self->picture = g_strdup(g_strstrip(fields[1]));
            self->jpeg = !caps_have_raw(caps);
            device = GST_DEVICE(self);
            gst_structure_free(props);
        }
        if (caps)
            gst_caps_unref(caps);
    }
    g_strfreev(fields);
    return device;
}

/* ---- the provider -------------------------------------------------------- */

typedef struct {
    GstDeviceProvider parent;
} VmTestCamProvider;

typedef struct {
    GstDeviceProviderClass parent_class;
} VmTestCamProviderClass;

GType vm_test_cam_provider_get_type(void);
G_DEFINE_TYPE(VmTestCamProvider, vm_test_cam_provider, GST_TYPE_DEVICE_PROVIDER)

static GList *vm_test_cam_provider_probe(GstDeviceProvider *provider)
{
    (void)provider;
    const gchar *cameras = g_getenv("VELMARINTH_TEST_CAMERAS");
    if (!cameras)
        return NULL;
    GList *devices = NULL;
    gchar **lines = g_strsplit(cameras, "\n", -1);
    for (gchar **line = lines; *line; ++line) {
        if (!**line)
            continue;
        GstDevice *device = device_from_line(*line);
        if (device)
            devices = g_list_append(devices, device); /* floating, as probe hands them out */
        else
            GST_WARNING("test camera: cannot read \"%s\"", *line);
    }
    g_strfreev(lines);
    return devices;
}

static gboolean vm_test_cam_provider_start(GstDeviceProvider *provider)
{
    /* The provider takes the floating references. */
    GList *devices = vm_test_cam_provider_probe(provider);
    for (GList *item = devices; item; item = item->next)
        gst_device_provider_device_add(provider, GST_DEVICE(item->data));
    g_list_free(devices);
    return TRUE;
}

static void vm_test_cam_provider_stop(GstDeviceProvider *provider)
{
    (void)provider;
}

static void vm_test_cam_provider_class_init(VmTestCamProviderClass *klass)
{
    GstDeviceProviderClass *provider_class = GST_DEVICE_PROVIDER_CLASS(klass);
    provider_class->probe = vm_test_cam_provider_probe;
    provider_class->start = vm_test_cam_provider_start;
    provider_class->stop = vm_test_cam_provider_stop;
    gst_device_provider_class_set_static_metadata(provider_class, "Velmarinth test cameras", "Source/Video",
                                                  "Cameras made of videotestsrc for tests", "Velmarinth");
}

static void vm_test_cam_provider_init(VmTestCamProvider *self)
{
    (void)self;
}

static gboolean plugin_init(GstPlugin *plugin)
{
    return gst_device_provider_register(plugin, "velmarinthtestcamprovider", GST_RANK_PRIMARY,
                                        vm_test_cam_provider_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, velmarinthtestcam, "Velmarinth test cameras", plugin_init,
                  VERSION, "unknown", PACKAGE, "https://velmarinth.app")
