// A module that the loader must refuse: it has no registration export.
extern "C" int noexportPluginValue()
{
    return 1;
}
