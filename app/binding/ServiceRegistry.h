#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

// The process-wide registry of services and controllers by type.
//
// A type is registered as a lazy factory; its instance is created at the first lookup, its start
// step (`onInit`, where the type has one) runs right after, and it lives until the program ends.
// The first registration of a type wins, so a test can put a fake in before the program's binding runs.
class ServiceRegistry
{
public:
    template <class T>
    using Factory = std::function<std::unique_ptr<T>()>;

    static ServiceRegistry& instance();

    // Registers a lazy factory. Returns false (and changes nothing) when the type is already registered.
    template <class T>
    bool put(Factory<T> factory)
    {
        const std::type_index key(typeid(T));
        if (entries.count(key))
            return false;
        registrationOrder.push_back(key);
        entries[key].factory = [factory = std::move(factory)]() -> std::shared_ptr<void> {
            return std::shared_ptr<T>(factory());
        };
        return true;
    }

    // Registers an object made elsewhere; it counts as created, and no start step runs for it.
    template <class T>
    bool putInstance(std::unique_ptr<T> object)
    {
        const std::type_index key(typeid(T));
        if (entries.count(key))
            return false;
        registrationOrder.push_back(key);
        entries[key].instance = std::shared_ptr<T>(std::move(object));
        creationOrder.push_back(key);
        return true;
    }

    // The one instance of T, created (and started) at the first lookup. Looking up a type that was never
    // registered is a programming error and stops the program.
    template <class T>
    T& find()
    {
        const std::type_index key(typeid(T));
        const auto found = entries.find(key);
        if (found == entries.end())
            unregistered(key);
        if (!found->second.instance)
            create<T>(key, found->second);
        return *static_cast<T*>(found->second.instance.get());
    }

    // The one instance of T; when T was never registered, one is made with its default constructor (and no
    // start step) and registered: for what a layer keeps for itself and needs nothing to be made.
    template <class T>
    T& findOrMake()
    {
        if (!isRegistered<T>())
            putInstance(std::make_unique<T>());
        return find<T>();
    }

    // Destroys the instance of T, if any, and forgets its registration: for what lives only as long as a
    // screen (the login dialog's controller). Returns whether T was registered.
    template <class T>
    bool remove()
    {
        return forget(std::type_index(typeid(T)));
    }

    template <class T>
    bool isRegistered() const
    {
        return entries.count(std::type_index(typeid(T))) != 0;
    }

    template <class T>
    bool isCreated() const
    {
        const auto found = entries.find(std::type_index(typeid(T)));
        return found != entries.end() && found->second.instance;
    }

    // The registered types, in registration order, and those created so far, oldest first.
    const std::vector<std::type_index>& registered() const { return registrationOrder; }
    const std::vector<std::type_index>& created() const { return creationOrder; }

    // Destroys every instance (newest first) and forgets every registration. For tests and the
    // program's exit only.
    void reset();

private:
    struct Entry
    {
        std::function<std::shared_ptr<void>()> factory;
        std::shared_ptr<void> instance;
    };

    template <class T>
    void create(const std::type_index& key, Entry& entry)
    {
        enterCreation(key);
        entry.instance = entry.factory();
        leaveCreation(key);
        if constexpr (requires(T& object) { object.onInit(); })
            static_cast<T*>(entry.instance.get())->onInit();
        // Counted as created once started: whatever it looked up on the way is older, and outlives it.
        creationOrder.push_back(key);
    }

    bool forget(const std::type_index& key);
    [[noreturn]] static void unregistered(const std::type_index& key);
    void enterCreation(const std::type_index& key);
    void leaveCreation(const std::type_index& key);

    std::unordered_map<std::type_index, Entry> entries;
    std::vector<std::type_index> registrationOrder;
    std::vector<std::type_index> creationOrder;
    std::vector<std::type_index> creating;
};
